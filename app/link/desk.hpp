// The Desk: everything the computer link knows at run time, in one record behind one lock, shared
// by the commands, the call loop, the running call, the question window and the computer access
// window. Only its `saved` part survives a restart (computer.json).
//
// Thread-safety: the Desk is reached only through `LockedDesk::lock`, from any thread. The lock is
// held for reading or changing fields and for turning `saved` into bytes, never across a file
// write, a request, a dialog or a wait for an answer. A holder that leaves by an exception breaks
// the lock for good; every later `lock` then fails with the broken-Desk text.
#pragma once

#include "core/one_shot.hpp"
#include "vellora/agent/model.hpp"
#include "vellora/agent/plan.hpp"

#include <QString>
#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace desk {

// The workspace this computer is linked to. Texts are UTF-8.
struct Link {
  std::string base;  // scheme, host and a port other than the default; no path, no final "/"
  std::string id;    // the workspace's identifier of this computer
  std::string name;  // the name the workspace knows this computer by
  std::string key;   // the device key (in memory always the key itself, never its sealed form)
  bool operator==(const Link&) const = default;
};

// A link being made: between `desk_link` and `desk_linked`.
struct PendingLink {
  std::string base;
  std::string key;
  bool operator==(const PendingLink&) const = default;
};

// What computer.json holds, in its field order.
struct Saved {
  std::optional<Link> link;
  Rules rules;
  bool chosen = false;  // access choices saved at least once since linking
  bool operator==(const Saved&) const = default;
};

// The computer access window's choice, the argument of `desk_save`.
struct Picked {
  std::vector<FolderGrant> folders;
  std::optional<Level> whole;
  bool skip = false;
  bool operator==(const Picked&) const = default;
};

// The answer channel of a question carries "once", "always" or "deny"; a channel closed without a
// text (the question dropped) reads as "gone" at the waiting call.
using AnswerSender = vellora::core::OneShotSender<std::string>;
using AnswerReceiver = vellora::core::OneShotReceiver<std::string>;
inline constexpr char answer_gone[] = "gone";

// The one pending consent question.
struct Question {
  std::string id;  // the waiting call's id, as the workspace sent it
  Plan plan;
  AnswerSender answer;
  bool may_always = false;  // copied from the plan
};

// The computer window's waiters: each gets one yes/no when the window closes.
using WindowWaiter = vellora::core::OneShotSender<bool>;

struct Desk {
  Saved saved;
  std::string trouble;  // the person-facing text of the call loop's last failure; empty: none
  std::vector<WindowWaiter> waiters;
  std::string now;  // title of the step being carried out; empty: none
  std::optional<PendingLink> pending_link;
  std::optional<Question> question;
  bool skip = false;  // run changes without asking; memory only, starts false at every start-up
  Limits limits;      // the company's, from the workspace's last answer
};

class LockedDesk;

// Access to the Desk while the lock is held. Leaving the guard's scope by an exception marks the
// lock broken; so does `mark_broken`, for a holder that finds the Desk in a state it can't mend.
class DeskGuard {
 public:
  DeskGuard(DeskGuard&& other) noexcept
      : m_owner(std::exchange(other.m_owner, nullptr)),
        m_lock(std::move(other.m_lock)),
        m_exceptions(other.m_exceptions) {}
  DeskGuard& operator=(DeskGuard&&) = delete;
  DeskGuard(const DeskGuard&) = delete;
  DeskGuard& operator=(const DeskGuard&) = delete;
  ~DeskGuard();

  Desk& operator*() const;
  Desk* operator->() const;
  void mark_broken();

 private:
  friend class LockedDesk;
  DeskGuard(LockedDesk& owner, std::unique_lock<std::mutex> lock)
      : m_owner(&owner), m_lock(std::move(lock)), m_exceptions(std::uncaught_exceptions()) {}

  LockedDesk* m_owner;
  std::unique_lock<std::mutex> m_lock;
  int m_exceptions;
};

// The Desk behind one lock that can break.
class LockedDesk {
 public:
  LockedDesk() = default;
  explicit LockedDesk(Desk initial) : m_desk(std::move(initial)) {}
  LockedDesk(const LockedDesk&) = delete;
  LockedDesk& operator=(const LockedDesk&) = delete;

  // The Desk, or the broken-Desk text once a holder has failed.
  std::expected<DeskGuard, QString> lock();

  // Runs `work` with the Desk under the lock; its result, or the broken-Desk text.
  template <class F>
  auto with(F&& work) -> std::expected<std::invoke_result_t<F, Desk&>, QString> {
    auto guard = lock();
    if (!guard) return std::unexpected(guard.error());
    if constexpr (std::is_void_v<std::invoke_result_t<F, Desk&>>) {
      std::forward<F>(work)(**guard);
      return {};
    } else {
      return std::forward<F>(work)(**guard);
    }
  }

  bool broken() const { return m_broken.load(); }

 private:
  friend class DeskGuard;
  std::mutex m_mutex;
  std::atomic<bool> m_broken = false;
  Desk m_desk;
};

// The link's shared state: the Desk and the generation counter. Copies share both. Starting the
// call loop and dropping the link each add 1 to `generation`; a loop whose own number differs
// from it ends by itself.
struct Station {
  std::shared_ptr<LockedDesk> desk = std::make_shared<LockedDesk>();
  std::shared_ptr<std::atomic<std::uint64_t>> generation =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace desk
