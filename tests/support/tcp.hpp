// Loopback TCP for tests: ports that nothing listens on, listening sockets,
// and a relay in front of a server that can stall, hold or drop what it
// carries.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace brimwell::testsupport {

// A loopback port that stays closed while the test process lives: a socket
// is bound to it and never listens, so a client's connection is refused and
// no other process (another test, a second suite beside this one) can take
// the port meanwhile. 0, with a test failure, when the kernel hands out none.
int ClosedLoopbackPort();

// A socket on 127.0.0.1, on a port of the kernel's choice, listening and
// closed on exec; its port goes to *port. -1, with a test failure, when the
// kernel refuses.
int ListenLoopback(int* port);

// A loopback port that nothing listens on at the time of the call, for a
// server to take: a client finds it closed only until someone does (see
// ClosedLoopbackPort). 0, with a test failure, when the
// kernel hands out none.
int UnusedLoopbackPort();

// Forwards the connections it accepts on 127.0.0.1:Port() to a target, each
// chunk held `delay` in each direction (order kept), as a store that far
// away would answer. While
// stalled it passes nothing on in either direction and leaves what arrives
// unread, so clients see a server that accepts connections but never
// answers; Resume lets the held bytes through. With HoldWhenSent it holds
// only the connection on which a client sends a given text, from that
// request on, and lets the others through. Close drops the listener and
// every relayed connection, so a client behind the relay finds its server
// gone. The destructor closes it.
//
// A gated relay holds what clients send (the server's answers still pass)
// until the test admits it. That lets a test stop a client at an exact step
// whatever the machine's speed: take a Mark, look at what the client has
// shown so far, and Admit the mark only when the step has not come yet.
// Whatever the client sent after it showed the step then stays held.
class Relay {
 public:
  // `targetHost` is "localhost" or an IPv4 address.
  Relay(std::string targetHost, int targetPort, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int Port() const { return port_; }
  void Stall() { stalled_ = true; }
  void Resume() {
    stalled_ = false;
    holding_ = false;
    answerMarked_ = false;
  }
  // From now on, a connection on which the client sends `marker` is held from
  // the bytes that carry it on, in both directions, until Resume; the other
  // connections go on. Call it before the client connects.
  void HoldWhenSent(std::string marker) { marker_ = std::move(marker); }
  // From now on, a connection on which the client sends `marker` passes the
  // request on and holds the server's answer from then on, until Resume: the
  // server has done what was asked and the client never hears so. Call it
  // before the client connects.
  void HoldAnswerWhenSent(std::string marker) { answerMarker_ = std::move(marker); }
  // Drops the markers of HoldWhenSent and HoldAnswerWhenSent and lets what
  // is held go: from now on every connection passes. Call it while no
  // client is connected (after the one held was killed, say).
  void ForgetMarkers() {
    marker_.clear();
    answerMarker_.clear();
    Resume();
  }
  // Whether a connection is held for the marker; for HoldAnswerWhenSent,
  // whether the server's answer has come and is held.
  bool Holding() const { return holding_; }
  // Whether a client sent anything while the relay was stalled.
  bool SawRequestWhileStalled() const { return sawRequest_; }
  void Close();

  // From now on what clients send waits in the relay until it is admitted.
  void Gate() { admitted_ = received_.load(); }
  // Stands for everything clients have sent so far, for Admit.
  uint64_t Mark() const { return received_.load(); }
  // Lets through, in order, what clients had sent when `mark` was taken.
  // Called from one thread.
  void Admit(uint64_t mark) {
    if (mark > admitted_) admitted_ = mark;
  }
  // Lets through all that is held and, from now on, everything.
  void Ungate() { admitted_ = kAll; }

 private:
  void serve();
  void pipe(int client);
  std::string targetHost_;
  int targetPort_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> closed_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<bool> sawRequest_{false};
  std::string marker_;
  std::string answerMarker_;
  std::atomic<bool> holding_{false};
  std::atomic<bool> answerMarked_{false};  // a connection carried answerMarker_
  static constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();
  // Each read from a client counts one up; the gate passes the reads up to
  // admitted_.
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> admitted_{kAll};
  std::thread thread_;
  std::vector<std::thread> pipes_;  // touched by serve() only, until it has ended
};

}  // namespace brimwell::testsupport
