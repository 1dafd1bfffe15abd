#include "ui/screens/forward_claims.h"

#include <utility>

namespace velmor::ui {

ForwardClaims& ForwardClaims::shared() {
    static ForwardClaims claims;
    return claims;
}

QString ForwardClaims::keyOf(const QString& hostId, const PortForward& forward) {
    // Local and dynamic forwards share this machine's ports; a remote one listens on the
    // server.
    const QChar side = forward.kind == ForwardKind::Remote ? QLatin1Char('R') : QLatin1Char('L');
    return hostId + QLatin1Char('\n') + side + forward.effectiveBindAddress().toLower() + QLatin1Char('\n') +
           QString::number(forward.bindPort);
}

void ForwardClaims::releaseAll(quint64 id) {
    // Offering a forward runs the taker's code, which may claim or release in turn: work
    // from a copy of the keys and look each entry up again after every call.
    const QList<QString> keys = _entries.keys();
    for (const QString& key : keys) {
        auto entry = _entries.find(key);
        if (entry == _entries.end())
            continue;
        entry->waiting.removeIf([id](const Waiter& w) { return w.id == id; });
        if (entry->owner == id) {
            entry->owner = 0;
            while (entry != _entries.end() && !entry->waiting.isEmpty()) {
                const Waiter next = entry->waiting.takeFirst();
                entry->owner = next.id;
                const bool taken = next.offered && next.offered();
                entry = _entries.find(key);
                if (taken)
                    break;
                if (entry != _entries.end())
                    entry->owner = 0;
            }
        }
        entry = _entries.find(key);
        if (entry != _entries.end() && entry->owner == 0 && entry->waiting.isEmpty())
            _entries.erase(entry);
    }
}

ForwardClaims::Holder::Holder(ForwardClaims& claims) : _claims(&claims), _id(++claims._nextId) {}

ForwardClaims::Holder::~Holder() {
    reset();
}

ForwardClaims::Holder::Holder(Holder&& other) noexcept
    : _claims(std::exchange(other._claims, nullptr)), _id(std::exchange(other._id, 0)) {}

ForwardClaims::Holder& ForwardClaims::Holder::operator=(Holder&& other) noexcept {
    if (this != &other) {
        reset();
        _claims = std::exchange(other._claims, nullptr);
        _id = std::exchange(other._id, 0);
    }
    return *this;
}

bool ForwardClaims::Holder::claim(const QString& hostId, const PortForward& forward, std::function<bool()> offered) {
    if (!_claims || forward.bindPort == 0)
        return true;
    Entry& entry = _claims->_entries[keyOf(hostId, forward)];
    if (entry.owner == 0 || entry.owner == _id) {
        entry.owner = _id;
        return true;
    }
    entry.waiting.append({_id, std::move(offered)});
    return false;
}

void ForwardClaims::Holder::reset() {
    if (!_claims)
        return;
    ForwardClaims* claims = std::exchange(_claims, nullptr);
    claims->releaseAll(std::exchange(_id, 0));
}

} // namespace velmor::ui
