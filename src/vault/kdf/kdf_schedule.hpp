#pragma once
// Which waiting key derivation a worker takes next, and which ones go back to their owners
// uncomputed: the derivation queue's rules (kdf_queue.hpp), decided from what each call is
// handed. It holds no lock, reads no clock and makes no system call: every call takes `now`,
// and a job's client is asked of its Owners only when that job's turn comes.
//
// Turns: waiting jobs line up per client address, and the addresses take turns, one job each,
// so an address that sends many requests at once delays another address's request by one turn,
// not by its whole backlog.
//
// Fast lane: the only job of an address, taken while another address has a backlog, is marked
// to be computed whole in the step that takes it: a flood's full batch would otherwise stretch
// it over sixteen steps.
//
// Newest first: an address's line whose oldest job has waited `newestFirstAfter` is not a burst
// but more work than the workers do: it is served newest first, so that recent requests are
// answered while their clients still wait.
//
// Departed: when a job's turn comes, a client that has finished sending puts its job behind
// every job whose client is still connected (it may still read its answer), and a reset one has
// its job given back (so has the earliest departed job, past `departedLimit` of them: each holds
// a descriptor). A job that has waited less than `lookAfter` is taken as connected unasked.
//
// Shedding: with a queue target, a job whose request arrived longer than the target ago is
// given back, oldest first, at its push or at the next shed(), so that its request can be
// answered "busy" at once.
//
// Thread-safety: none; its owner calls it under a lock of its own.

#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/waits.hpp"

namespace flagvault::vault {

struct KdfScheduleOptions {
  // A job whose request arrived longer than this ago is given back uncomputed; 0: never.
  std::chrono::milliseconds queueTarget{0};
  // An address's line whose oldest job has waited this long is served newest first.
  std::chrono::milliseconds newestFirstAfter{100};
  // Departed jobs that may wait at once (0: any number); past it, the earliest is given back.
  std::size_t departedLimit = 0;
  // Only a job that has waited this long has its client looked at when its turn comes: a
  // client rarely gives up within milliseconds, and looking costs a system call.
  std::chrono::milliseconds lookAfter{10};
  // Whether a lone job beside another address's backlog is computed whole at once (a worker
  // that batches chains; one that computes one job at a time has no such lane).
  bool fastLane = true;
};

class KdfSchedule {
  struct Peer;

 public:
  // Why a job went back to its owner uncomputed.
  enum class GiveBack {
    kShed,  // its request arrived longer than the queue target ago
    kGone,  // its client's connection was reset, or too many departed jobs waited
  };

  // A job's place in the schedule, part of the job its owner keeps. Out of the schedule unless
  // pushed and not yet taken, given back or withdrawn.
  class Entry {
   public:
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    bool queued() const { return line_.is_linked(); }
    // When it was pushed.
    Clock::time_point pushed() const { return pushed_; }

   private:
    friend class KdfSchedule;
    boost::intrusive::list_member_hook<> line_;     // in its address's line, or in departed_
    boost::intrusive::list_member_hook<> arrival_;  // in arrivals_
    Peer* peer_ = nullptr;                          // whose line it is in; null when departed
    Clock::time_point pushed_;
    Clock::time_point arrived_;  // when its request arrived, which the queue target counts from
  };

  // What the schedule needs of the jobs' owners. Called from within the schedule's calls; none
  // calls the schedule back.
  class Owners {
   public:
    // What became of the entry's client (a system call, made only as its turn comes).
    virtual ClientState client(const Entry& entry) = 0;
    // The entry is out of the schedule, uncomputed, for `why`.
    virtual void givenBack(Entry& entry, GiveBack why) = 0;
    // The entry's client finished sending: it now waits behind every connected one.
    virtual void putBehind(Entry& entry) = 0;

   protected:
    ~Owners() = default;
  };

  // The next job to compute, out of the schedule; null when none is left for now.
  struct Turn {
    Entry* entry = nullptr;
    bool alone = false;  // the fast lane: computed whole in the step that takes it
  };

  // `owners` must outlive the schedule.
  KdfSchedule(KdfScheduleOptions options, Owners& owners);
  // Every entry must be out of the schedule.
  ~KdfSchedule() = default;
  KdfSchedule(const KdfSchedule&) = delete;
  KdfSchedule& operator=(const KdfSchedule&) = delete;

  // Queues `entry` (out of the schedule) at the back of `peer`'s line (any stable key for its
  // client), for a request that arrived at `arrived` (one later than `now` counts as now). Gives
  // back the jobs past the target first. False, and nothing queued, when the request itself
  // arrived longer than the target ago. May throw std::bad_alloc (a new address's line), with
  // the entry not queued.
  bool push(Entry& entry, std::string_view peer, Clock::time_point arrived,
            Clock::time_point now);
  // Whether a request that arrived at `arrived` is past the target at `now`, so that push()
  // would give it back. Reads only the options: a caller may ask without its lock.
  bool overdue(Clock::time_point arrived, Clock::time_point now) const;

  // Takes the next job out, by the rules above; on the way, gives back the jobs whose clients
  // are gone and puts the departed ones behind.
  Turn next(Clock::time_point now);

  // Takes `entry` out without a word to its owner (who stops waiting); nothing when it is out.
  void withdraw(Entry& entry);

  // Gives back, oldest pushed first, the jobs whose requests arrived longer than the target
  // ago. Requests read late may stand behind one read early: such a job goes at the next call
  // after the one before it.
  void shed(Clock::time_point now);

  // Whether the schedule stands beyond what new requests should join: with a target, the
  // oldest job's request arrived half the target ago or more (an overload that sheds, or soon
  // will); without one, it was pushed kOverloadWithoutTarget ago.
  bool overloaded(Clock::time_point now) const;

  // Jobs in the schedule, in lines or departed.
  std::size_t waiting() const { return arrivals_.size(); }

  // For tests: the first rule the schedule's lists break, as text; empty when they keep all.
  std::string brokenInvariant() const;

  // Without a target, how long the oldest job waits before the schedule is overloaded: five
  // times what turns a line newest first, beyond a burst, and within what clients wait.
  static constexpr std::chrono::milliseconds kOverloadWithoutTarget{500};

 private:
  using LineHook = boost::intrusive::member_hook<Entry, boost::intrusive::list_member_hook<>,
                                                 &Entry::line_>;
  using ArrivalHook = boost::intrusive::member_hook<Entry, boost::intrusive::list_member_hook<>,
                                                    &Entry::arrival_>;
  using Line = boost::intrusive::list<Entry, LineHook>;
  using Arrivals = boost::intrusive::list<Entry, ArrivalHook>;

  // One client address's waiting jobs, in the order they were pushed; in turns_ while it has
  // any, in peers_ under its address.
  struct Peer {
    std::string_view name;  // the key of its entry in peers_
    Line jobs;
    boost::intrusive::list_member_hook<> turn;
  };
  using Turns = boost::intrusive::list<
      Peer, boost::intrusive::member_hook<Peer, boost::intrusive::list_member_hook<>,
                                          &Peer::turn>>;

  bool overdue(const Entry& entry, Clock::time_point now) const;
  // What became of the entry's client, as far as it is worth looking (lookAfter).
  ClientState clientOf(const Entry& entry, Clock::time_point now) const;
  // Whether some address has two jobs or more in its line.
  bool backlog() const { return arrivals_.size() - departed_.size() > turns_.size(); }
  // Takes `entry` out of its address's line (or departed_). An address whose line empties
  // leaves; one that keeps jobs goes to the back of the turns when `endTurn`.
  void leaveLine(Entry& entry, bool endTurn);
  // Takes `entry` out of the schedule, as leaveLine does.
  void unlink(Entry& entry, bool endTurn);
  void giveBack(Entry& entry, GiveBack why);
  // The entry's client finished sending: from its line to the back of departed_.
  void depart(Entry& entry);

  const KdfScheduleOptions options_;
  Owners& owners_;
  // Addresses with jobs in their lines; an address leaves when its line empties.
  std::map<std::string, Peer, std::less<>> peers_;
  Turns turns_;       // the addresses with jobs in their lines, the next to take from first
  Line departed_;     // departed jobs, in the order their departure was seen
  Arrivals arrivals_;  // every job in the schedule, oldest pushed first
};

}  // namespace flagvault::vault
