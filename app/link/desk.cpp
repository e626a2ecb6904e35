#include "link/desk.hpp"

#include "link/messages.hpp"

namespace desk {

DeskGuard::~DeskGuard() {
  if (m_owner == nullptr) return;
  // Unwinding past a holder means an update stopped half-way: the Desk can't be trusted again.
  if (std::uncaught_exceptions() > m_exceptions) m_owner->m_broken = true;
}

Desk& DeskGuard::operator*() const {
  return m_owner->m_desk;
}

Desk* DeskGuard::operator->() const {
  return &m_owner->m_desk;
}

void DeskGuard::mark_broken() {
  if (m_owner != nullptr) m_owner->m_broken = true;
}

std::expected<DeskGuard, QString> LockedDesk::lock() {
  std::unique_lock lock(m_mutex);
  if (m_broken) return std::unexpected(vellora::link::messages::broken_desk_text());
  return DeskGuard(*this, std::move(lock));
}

}  // namespace desk
