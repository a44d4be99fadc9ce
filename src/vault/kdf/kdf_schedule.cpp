#include "vault/kdf/kdf_schedule.hpp"

#include <algorithm>
#include <iterator>
#include <tuple>
#include <utility>

namespace flagvault::vault {

KdfSchedule::KdfSchedule(KdfScheduleOptions options, Owners& owners)
    : options_(options), owners_(owners) {}

bool KdfSchedule::push(Entry& entry, std::string_view peer, Clock::time_point arrived,
                       Clock::time_point now) {
  // The target counts from the request's arrival: one read late has used its allowance.
  entry.arrived_ = std::min(arrived, now);
  if (overdue(entry, now)) return false;
  // First: shedding may end the address's line found below.
  shed(now);
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    // May throw: nothing has changed.
    it = peers_.emplace(std::piecewise_construct, std::forward_as_tuple(peer), std::tuple<>())
             .first;
    it->second.name = it->first;
    turns_.push_back(it->second);
  }
  entry.pushed_ = now;
  entry.peer_ = &it->second;
  it->second.jobs.push_back(entry);
  arrivals_.push_back(entry);
  return true;
}

KdfSchedule::Turn KdfSchedule::next(Clock::time_point now) {
  while (!turns_.empty()) {
    // One job of the address whose turn it is: its oldest, or its newest once its line has
    // stood too long to be a burst.
    Peer& peer = turns_.front();
    const bool newestFirst = now - peer.jobs.front().pushed_ >= options_.newestFirstAfter;
    Entry& entry = newestFirst ? peer.jobs.back() : peer.jobs.front();
    switch (clientOf(entry, now)) {
      case ClientState::kConnected: {
        const bool alone = options_.fastLane && peer.jobs.size() == 1 && backlog();
        unlink(entry, true);  // may end `peer`
        return {&entry, alone};
      }
      case ClientState::kHalfClosed:
        depart(entry);
        break;
      case ClientState::kGone:
        giveBack(entry, GiveBack::kGone);
        break;
    }
  }
  // Nobody who is still connected waits: the clients that finished sending, in turn.
  while (!departed_.empty()) {
    Entry& entry = departed_.front();
    if (owners_.client(entry) == ClientState::kGone) {
      giveBack(entry, GiveBack::kGone);
      continue;
    }
    unlink(entry, true);
    return {&entry, false};
  }
  return {};
}

void KdfSchedule::withdraw(Entry& entry) {
  // Its address keeps its place in the turns: nothing was taken from it.
  if (entry.queued()) unlink(entry, false);
}

void KdfSchedule::shed(Clock::time_point now) {
  while (!arrivals_.empty() && overdue(arrivals_.front(), now)) {
    giveBack(arrivals_.front(), GiveBack::kShed);
  }
}

bool KdfSchedule::overloaded(Clock::time_point now) const {
  if (arrivals_.empty()) return false;
  const Entry& oldest = arrivals_.front();
  if (options_.queueTarget.count() > 0) return now - oldest.arrived_ >= options_.queueTarget / 2;
  return now - oldest.pushed_ >= kOverloadWithoutTarget;
}

bool KdfSchedule::overdue(const Entry& entry, Clock::time_point now) const {
  return overdue(entry.arrived_, now);
}

bool KdfSchedule::overdue(Clock::time_point arrived, Clock::time_point now) const {
  return options_.queueTarget.count() > 0 && now - std::min(arrived, now) > options_.queueTarget;
}

ClientState KdfSchedule::clientOf(const Entry& entry, Clock::time_point now) const {
  return now - entry.pushed_ < options_.lookAfter ? ClientState::kConnected
                                                  : owners_.client(entry);
}

void KdfSchedule::leaveLine(Entry& entry, bool endTurn) {
  Peer* peer = entry.peer_;
  if (peer == nullptr) {
    departed_.erase(departed_.iterator_to(entry));
    return;
  }
  peer->jobs.erase(peer->jobs.iterator_to(entry));
  entry.peer_ = nullptr;
  if (peer->jobs.empty()) {
    turns_.erase(turns_.iterator_to(*peer));
    peers_.erase(peers_.find(peer->name));
  } else if (endTurn) {
    turns_.erase(turns_.iterator_to(*peer));
    turns_.push_back(*peer);
  }
}

void KdfSchedule::unlink(Entry& entry, bool endTurn) {
  leaveLine(entry, endTurn);
  arrivals_.erase(arrivals_.iterator_to(entry));
}

void KdfSchedule::giveBack(Entry& entry, GiveBack why) {
  unlink(entry, true);
  owners_.givenBack(entry, why);
}

void KdfSchedule::depart(Entry& entry) {
  leaveLine(entry, true);
  departed_.push_back(entry);
  owners_.putBehind(entry);
  // Each holds its connection open: past the bound, the one that left first is closed
  // unanswered, so that a long overload cannot take every descriptor from clients that still
  // wait.
  if (options_.departedLimit > 0 && departed_.size() > options_.departedLimit) {
    giveBack(departed_.front(), GiveBack::kGone);
  }
}

std::string KdfSchedule::brokenInvariant() const {
  std::size_t inLines = 0;
  for (const auto& [name, peer] : peers_) {
    if (peer.name != name) return "an address's name is not its key";
    if (peer.jobs.empty()) return "an address without jobs stays";
    if (!peer.turn.is_linked()) return "an address with jobs has no turn";
    for (const Entry& e : peer.jobs) {
      if (e.peer_ != &peer) return "a job in a line names another address";
      if (!e.arrival_.is_linked()) return "a job in a line is not among the arrivals";
    }
    const auto byPush = [](const Entry& a, const Entry& b) { return a.pushed_ < b.pushed_; };
    if (!std::is_sorted(peer.jobs.begin(), peer.jobs.end(), byPush)) {
      return "a line is out of order";
    }
    inLines += peer.jobs.size();
  }
  if (turns_.size() != peers_.size()) return "the turns are not the addresses with jobs";
  for (const Entry& e : departed_) {
    if (e.peer_ != nullptr) return "a departed job names an address";
    if (!e.arrival_.is_linked()) return "a departed job is not among the arrivals";
  }
  if (options_.departedLimit > 0 && departed_.size() > options_.departedLimit) {
    return "more departed jobs wait than the limit";
  }
  if (inLines + departed_.size() != arrivals_.size()) {
    return "the arrivals are not the jobs in lines and departed";
  }
  for (auto it = arrivals_.begin(); it != arrivals_.end(); ++it) {
    if (!it->line_.is_linked()) return "an arrival is in no line";
    if (std::next(it) != arrivals_.end() && std::next(it)->pushed_ < it->pushed_) {
      return "the arrivals are out of order";
    }
  }
  return {};
}

}  // namespace flagvault::vault
