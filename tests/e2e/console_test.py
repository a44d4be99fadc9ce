"""What the operator sees: access lines on standard output, to a file and on a terminal."""

import os
import pty
import re
import time
import unittest

from harness import Service, ServiceTest, basic, wait_until

AUTH = basic("console", "reader")
LINE = re.compile(r'^\[ACCESS\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| (?P<status>[ \d]{3}) \| '
                  r'(?P<latency>[ \d.µnmhs]{8,}) \| (?P<client>.{15,}) \| (?P<method>.{7,}) '
                  r' "(?P<path>.*)"$')


class AccessLineTest(ServiceTest):
    def lines_after(self, action, count):
        before = len(self.service.stdout().splitlines())
        action()
        wait_until(lambda: len(self.service.stdout().splitlines()) >= before + count, 10,
                   f"{count} access lines")
        return self.service.stdout().splitlines()[before:]

    def test_lines_written_to_a_file(self):
        s = self.service
        def requests():
            s.request("GET", "/", auth=AUTH)
            s.request("GET", "/nope")
            s.request("GET", "/Get%0aFlags?x=1", auth=AUTH,
                      headers=[("X-Forwarded-For", "203.0.113.7, 10.0.0.1")])
            s.request("GET", "/", auth=AUTH, headers=[("X-Forwarded-For", "example.com, 10.0.0.1")])
        lines = self.lines_after(requests, 4)
        self.assertEqual(len(lines), 4, lines)
        fields = [LINE.match(line) for line in lines]
        self.assertTrue(all(fields), lines)
        # Each line is written after its answer went out, so lines of consecutive requests on
        # different connections may swap places.
        seen = sorted((f["status"], f["method"], f["path"], f["client"]) for f in fields)
        self.assertEqual(seen, sorted([
            ("200", "GET    ", "/", "      127.0.0.1"),
            ("200", "GET    ", "/", "      127.0.0.1"),
            ("401", "GET    ", "/nope", "      127.0.0.1"),
            ("404", "GET    ", "/Get\\nFlags?x=1", "    203.0.113.7")]))
        self.assertNotIn("\x1b", s.stdout())

    def test_redirects_and_options_star_leave_no_line(self):
        def requests():
            self.service.request("GET", "/GetFlags/")
            c = self.service.conn()
            c.send(b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n")
            c.read_response()
            c.close()
            self.service.request("GET", "/", auth=AUTH)
        lines = self.lines_after(requests, 1)
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].endswith('"/"'), lines)


class TerminalTest(unittest.TestCase):
    def run_on_terminal(self, term):
        leader, follower = pty.openpty()
        self.addCleanup(os.close, leader)
        env = {"TERM": term}
        service = Service(mode="release", env=env, stdout_fd=follower).wait_listening()
        os.close(follower)
        self.addCleanup(service.cleanup)
        service.request("GET", "/", auth=AUTH)
        output = b""
        deadline = time.time() + 10
        while b"\n" not in output and time.time() < deadline:
            output += os.read(leader, 4096)
        return output.decode()

    def test_colours_only_on_a_terminal_that_is_not_dumb(self):
        coloured = self.run_on_terminal("xterm")
        self.assertIn("\x1b[97;42m 200 \x1b[0m", coloured)
        self.assertIn("\x1b[97;44m GET     \x1b[0m", coloured)
        self.assertNotIn("\x1b", self.run_on_terminal("dumb"))


if __name__ == "__main__":
    unittest.main()
