"""The HTTP front: routing, not-found answers, redirects, framing and requests the server refuses."""

# ctest-labels: concurrency  (also run under ThreadSanitizer by scripts/test)

import os
import socket
import time
import unittest

from harness import (Conn, Service, ServiceTest, basic, read_by_server, server_connections,
                     wait_until)

AUTH = basic("alice", "secret")


def raw(*lines, body=b""):
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


class RoutingTest(ServiceTest):
    def test_root(self):
        r = self.service.request("GET", "/", auth=AUTH)
        self.assertEqual((r.status, r.body), (200, b"200 OK"))
        self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(r.header("Content-Length"), "6")
        self.assertRegex(r.header("Date"), r"^[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT$")

    def test_paths_without_a_route(self):
        cases = [("GET", "/nope"), ("GET", "/MakeFlag"), ("PUT", "/GetFlags"),
                 ("DELETE", "/"), ("get", "/"), ("GET", "/getflags"), ("GET", "//GetFlags"),
                 ("GET", "/GetFlags/x"), ("GET", "/./GetFlags"), ("POST", "/")]
        for method, path in cases:
            with self.subTest(method=method, path=path):
                r = self.service.request(method, path)
                self.assertEqual(r.status, 401)
                self.assertEqual(r.header("Www-Authenticate"),
                                 'Basic realm="restricted", charset="UTF-8"')
                self.assertEqual(r.header("Content-Length"), "0")
                self.assertIsNone(r.header("Content-Type"))
                r = self.service.request(method, path, auth=AUTH)
                self.assertEqual((r.status, r.body), (404, b"404 page not found"))
                self.assertEqual(r.header("Content-Type"), "text/plain")
                self.assertIsNone(r.header("Allow"))

    def test_head_is_answered_like_a_path_without_a_route_with_no_body(self):
        c = self.service.conn()
        c.send(raw("HEAD / HTTP/1.1", "Host: x", f"Authorization: {AUTH}"))
        r = c.read_response(head=True)
        self.assertEqual((r.status, r.header("Content-Length")), (404, "18"))
        # No body bytes: the next answer on the connection follows at once.
        c.send(raw("GET / HTTP/1.1", "Host: x", f"Authorization: {AUTH}"))
        self.assertEqual(c.read_response().body, b"200 OK")
        c.close()

    def test_percent_decoded_path_is_routed(self):
        r = self.service.request("GET", "/Get%46lags", auth=AUTH)
        self.assertEqual((r.status, r.body), (200, b"{}"))

    def test_options_star_is_answered_by_the_server(self):
        c = self.service.conn()
        c.send(raw("OPTIONS * HTTP/1.1", "Host: x"))
        r = c.read_response()
        self.assertEqual((r.status, r.body, r.header("Content-Length")), (200, b"", "0"))
        self.assertIsNone(r.header("Www-Authenticate"))
        c.close()


class RedirectTest(ServiceTest):
    def test_trailing_slash_redirects(self):
        html = lambda target: f'<a href="{target}">Moved Permanently</a>.\n\n'.encode()
        cases = [
            ("GET", "/GetFlags/", [], 301, "/GetFlags", html("/GetFlags")),
            ("GET", "/GetFlags/?a=1&b=<", [], 301, "/GetFlags?a=1&b=<",
             html("/GetFlags?a=1&amp;b=&lt;")),
            ("GET", "/GetFlags/", [("X-Forwarded-Prefix", "/vault")], 301, "/vault/GetFlags",
             html("/vault/GetFlags")),
            ("GET", "/GetFlags/", [("X-Forwarded-Prefix", "/a.b")], 301, "/ab/GetFlags",
             html("/ab/GetFlags")),
            ("GET", "/GetFlags/", [("X-Forwarded-Prefix", "//evil.example/x")], 301,
             "/evilexample/x/GetFlags", html("/evilexample/x/GetFlags")),
            ("GET", "/Get%46lags/", [], 301, "/GetFlags", html("/GetFlags")),
            ("POST", "/MakeFlag/", [], 307, "/MakeFlag", b""),
        ]
        for method, path, headers, status, location, body in cases:
            with self.subTest(method=method, path=path, headers=headers):
                r = self.service.request(method, path, headers=headers, body=b'{"flag":"x"}'
                                         if method == "POST" else b"")
                self.assertEqual((r.status, r.header("Location"), r.body),
                                 (status, location, body))
                expected_type = "text/html; charset=utf-8" if method == "GET" else None
                self.assertEqual(r.header("Content-Type"), expected_type)
        # The 307 stored nothing.
        r = self.service.request("GET", "/GetFlags", auth=AUTH)
        self.assertEqual(r.body, b"{}")

    def test_no_redirect_for_a_method_without_routes_or_for_the_root(self):
        self.assertEqual(self.service.request("PUT", "/GetFlags/").status, 401)
        self.assertEqual(self.service.request("POST", "/GetFlags/", auth=AUTH).status, 404)


class ConnectionTest(ServiceTest):
    def test_persistent_connection_serves_requests_in_order(self):
        c = self.service.conn()
        c.send(raw("GET / HTTP/1.1", "Host: x", f"Authorization: {AUTH}") +
               raw("GET /nope HTTP/1.1", "Host: x", f"Authorization: {AUTH}"))
        self.assertEqual(c.read_response().status, 200)
        self.assertEqual(c.read_response().status, 404)
        c.send(raw("GET / HTTP/1.1", "Host: x", "Connection: close", f"Authorization: {AUTH}"))
        r = c.read_response()
        self.assertEqual(r.header("Connection"), "close")
        self.assertTrue(c.closed())
        c.close()

    def test_client_that_ends_its_side_gets_its_answers_and_a_close(self):
        # The end of input may arrive with the last request or after it.
        for i in range(20):
            c = self.service.conn()
            count = i % 3 + 1
            c.send(raw("GET / HTTP/1.1", "Host: x") * count)
            if i % 2:
                time.sleep(0.01)
            c.sock.shutdown(socket.SHUT_WR)
            self.assertEqual([c.read_response().status for _ in range(count)], [401] * count)
            self.assertTrue(c.closed())
            c.close()

    def test_connections_closed_by_clients_are_closed_by_the_server(self):
        # Idle, mid-request, pipelined: whatever state a client leaves in, its descriptor goes.
        fds = lambda: len(os.listdir(f"/proc/{self.service.proc.pid}/fd"))
        self.service.request("GET", "/")
        wait_until(lambda: not server_connections(self.service.port), 10,
                   "the server to close the connections its clients closed")
        before = fds()
        conns = [self.service.conn() for _ in range(60)]
        for i, c in enumerate(conns):
            if i % 3 == 0:
                c.send(raw("GET / HTTP/1.1", "Host: x"))
                c.read_response()
            elif i % 3 == 1:
                c.send(b"GET / HTTP/1.1\r\nHo")
            else:
                c.send(raw("GET / HTTP/1.1", "Host: x") * 3)
        wait_until(lambda: read_by_server(self.service.port, [c.sock for c in conns]), 10,
                   "the server to read all that each client sent")
        self.assertGreaterEqual(fds(), before + 60)
        for c in conns:
            c.close()
        wait_until(lambda: fds() <= before, 10, f"the server's descriptors to fall to {before}")
        self.assertEqual(fds(), before)

    def test_http10(self):
        c = self.service.conn()
        c.send(raw("GET / HTTP/1.0", f"Authorization: {AUTH}"))
        r = c.read_response()
        self.assertEqual((r.status, r.body), (200, b"200 OK"))
        self.assertTrue(c.closed())
        c.close()
        c = self.service.conn()
        c.send(raw("GET / HTTP/1.0", "Connection: keep-alive", f"Authorization: {AUTH}"))
        self.assertEqual(c.read_response().header("Connection"), "keep-alive")
        c.send(raw("GET / HTTP/1.0", f"Authorization: {AUTH}"))
        self.assertEqual(c.read_response().status, 200)
        c.close()

    def test_chunked_body(self):
        body = b'{"fl' + b'ag":"chunked flag"}'
        chunks = b"4\r\n" + body[:4] + b"\r\n" + b"%x\r\n" % (len(body) - 4) + body[4:] + \
            b"\r\n0\r\n\r\n"
        c = self.service.conn()
        c.send(raw("POST /MakeFlag HTTP/1.1", "Host: x", "Transfer-Encoding: chunked",
                   f"Authorization: {basic('chunk', 'y')}") + chunks)
        self.assertEqual(c.read_response().status, 200)
        c.send(raw("GET /GetFlags HTTP/1.1", "Host: x", f"Authorization: {basic('chunk', 'y')}"))
        self.assertEqual(c.read_response().body, b'{"flag_0":"chunked flag"}')
        c.close()

    def test_expect_100_continue(self):
        c = self.service.conn()
        body = b'{"flag":"expected flag"}'
        c.send(raw("POST /MakeFlag HTTP/1.1", "Host: x", "Expect: 100-continue",
                   f"Content-Length: {len(body)}", f"Authorization: {basic('expect', 'y')}"))
        self.assertEqual(c.read_response().status, 100)
        c.send(body)
        self.assertEqual(c.read_response().status, 200)
        c.close()

    def test_expect_100_continue_refused_without_credentials_closes(self):
        c = self.service.conn()
        c.send(raw("POST /MakeFlag HTTP/1.1", "Host: x", "Expect: 100-continue",
                   "Content-Length: 5"))
        r = c.read_response()
        self.assertEqual((r.status, r.header("Connection")), (401, "close"))
        self.assertTrue(c.closed())
        c.close()

    def test_unread_body_is_drained_or_the_connection_closed(self):
        c = self.service.conn()
        body = b"x" * 100_000
        c.send(raw("GET / HTTP/1.1", "Host: x", f"Content-Length: {len(body)}",
                   f"Authorization: {AUTH}") + body +
               raw("GET / HTTP/1.1", "Host: x", f"Authorization: {AUTH}"))
        self.assertEqual(c.read_response().status, 200)
        self.assertEqual(c.read_response().body, b"200 OK")
        c.close()
        c = self.service.conn()
        c.send(raw("GET / HTTP/1.1", "Host: x", "Content-Length: 10000000",
                   f"Authorization: {AUTH}"))
        r = c.read_response()
        self.assertEqual((r.status, r.header("Connection")), (200, "close"))
        c.close()


class RefusedRequestTest(ServiceTest):
    CASES = [
        ("bad request line", b"GARBAGE\r\n\r\n"),
        ("bad version", b"GET / HTTP/2.0\r\nHost: x\r\n\r\n"),
        ("space in target", b"GET /a b HTTP/1.1\r\nHost: x\r\n\r\n"),
        ("bad header", b"GET / HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n"),
        ("invalid percent-encoding", b"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n"),
        ("truncated percent-encoding", b"GET /GetFlags%4 HTTP/1.1\r\nHost: x\r\n\r\n"),
        ("missing host", b"GET / HTTP/1.1\r\n\r\n"),
        ("two hosts", b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"),
        ("bad content length", b"POST /MakeFlag HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n"),
        ("te and cl", b"POST /MakeFlag HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                      b"Content-Length: 3\r\n\r\n0\r\n\r\n"),
        ("te not chunked", b"POST /MakeFlag HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"),
        ("chunked twice", b"POST /MakeFlag HTTP/1.1\r\nHost: x\r\n"
                          b"Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n"),
        ("relative target", b"GET GetFlags HTTP/1.1\r\nHost: x\r\n\r\n"),
        ("bare line feeds", b"GET / HTTP/1.1\nHost: x\n\n"),
        ("star for GET", b"GET * HTTP/1.1\r\nHost: x\r\n\r\n"),
    ]

    def test_requests_that_cannot_be_parsed_get_400_and_a_close(self):
        for name, request in self.CASES:
            with self.subTest(name):
                c = self.service.conn()
                c.send(request)
                r = c.read_response()
                self.assertEqual((r.status, r.header("Connection")), (400, "close"))
                self.assertTrue(c.closed())
                c.close()
        self.assertEqual(self.service.request("GET", "/", auth=AUTH).status, 200)

    def test_bad_chunk_framing_in_a_body_the_handler_reads(self):
        c = self.service.conn()
        c.send(raw("POST /MakeFlag HTTP/1.1", "Host: x", "Transfer-Encoding: chunked",
                   f"Authorization: {AUTH}") + b"zz\r\n{}\r\n0\r\n\r\n")
        r = c.read_response()
        self.assertEqual((r.status, r.header("Connection")), (400, "close"))
        self.assertTrue(c.closed())
        c.close()

    def test_header_block_limit(self):
        limit = 1024 * 1024 + 4096
        def request_of_size(size):
            head = b"GET / HTTP/1.1\r\nHost: x\r\nAuthorization: " + AUTH.encode() + b"\r\n"
            fields = b""
            n = 0
            while len(head) + len(fields) + 2 + 40_000 < size:
                fields += b"X-Pad-%05d: " % n + b"a" * (40_000 - 15) + b"\r\n"
                n += 1
            last = size - len(head) - len(fields) - 2 - len(b"X-Last: ") - 2
            return head + fields + b"X-Last: " + b"b" * last + b"\r\n\r\n"
        cases = [(limit - 1, 200), (limit, 200), (limit + 1, 431), (limit + 100_000, 431),
                 (70_000, 431)]  # one field value over 64 KiB is too large on its own
        for size, status in cases:
            with self.subTest(size=size):
                request = request_of_size(size) if size != 70_000 else (
                    b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * size + b"\r\n\r\n")
                if size != 70_000:
                    self.assertEqual(len(request), size)
                c = self.service.conn()
                try:
                    c.send(request)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                r = c.read_response()
                self.assertEqual(r.status, status)
                if status == 431:
                    self.assertEqual(r.header("Connection"), "close")
                c.close()

    def test_client_that_vanishes_mid_request_does_not_disturb_others(self):
        for data in (b"GET / HT", b"POST /MakeFlag HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n"
                     b"Authorization: " + AUTH.encode() + b"\r\n\r\n{\"fl"):
            c = self.service.conn()
            c.send(data)
            c.close()
        held = self.service.conn()
        held.send(b"GET / HTTP/1.1\r\n")  # left open, half-sent
        self.assertEqual(self.service.request("GET", "/", auth=AUTH).status, 200)
        held.close()


class AcceptRetryTest(unittest.TestCase):
    def test_descriptor_exhaustion_is_retried_and_service_recovers(self):
        import resource
        limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (32, 32))
        service = Service(mode="release", preexec=limit).wait_listening()
        self.addCleanup(service.cleanup)
        held = []
        for _ in range(60):
            try:
                held.append(Conn(service.port))
            except OSError:
                break
        wait_until(lambda: "http: Accept error" in service.stderr(), 10, "an accept error logged")
        self.assertRegex(service.stderr(), r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: "
                         r"accept tcp .*: too many open files; retrying in 5ms\n")
        for c in held:
            c.close()
        status = None

        def answered():
            nonlocal status
            try:
                status = service.request("GET", "/", auth=AUTH).status
            except OSError:
                return False
            return status == 200
        wait_until(answered, 10, "an answer once the descriptors are free")
        self.assertEqual(status, 200)
        self.assertIsNone(service.proc.poll())


if __name__ == "__main__":
    unittest.main()
