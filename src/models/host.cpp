#include "models/host.h"

#include "common/errors.h"

#include <algorithm>
#include <cmath>

namespace velmor {

Json Host::toJson() const {
    Json j = Json::object();
    j["id"] = toStd(id);
    j["label"] = toStd(label);
    j["address"] = toStd(address);
    j["port"] = port;
    j["username"] = toStd(username);
    j["identityId"] = identityId ? Json(toStd(*identityId)) : Json(nullptr);
    Json tagArray = Json::array();
    for (const QString& t : tags)
        tagArray.push_back(toStd(t));
    j["tags"] = std::move(tagArray);
    j["alwaysConnected"] = alwaysConnected;
    j["createdAt"] = createdAt;
    j["updatedAt"] = updatedAt;
    if (!forwards.isEmpty()) {
        Json list = Json::array();
        for (const PortForward& f : forwards)
            list.push_back(f.toJson());
        j["forwards"] = std::move(list);
    }
    if (jumpHostId)
        j["jumpHostId"] = toStd(*jumpHostId);
    if (!jumpHostIds.isEmpty()) {
        Json list = Json::array();
        for (const QString& id : jumpHostIds)
            list.push_back(toStd(id));
        j["jumpHosts"] = std::move(list);
    }
    if (agentForwarding)
        j["agentForwarding"] = true;
    for (const auto& [key, value] : otherKeys.items())
        if (!j.contains(key))
            j[key] = value;
    return j;
}

std::optional<ForwardKind> parseForwardKind(const QString& text) {
    if (text == QLatin1String("local"))
        return ForwardKind::Local;
    if (text == QLatin1String("remote"))
        return ForwardKind::Remote;
    if (text == QLatin1String("dynamic"))
        return ForwardKind::Dynamic;
    return std::nullopt;
}

QString toString(ForwardKind kind) {
    switch (kind) {
    case ForwardKind::Local:
        return QStringLiteral("local");
    case ForwardKind::Remote:
        return QStringLiteral("remote");
    case ForwardKind::Dynamic:
        break;
    }
    return QStringLiteral("dynamic");
}

namespace {

const char* const kHostKeys[] = {"id",        "label",           "address",   "port",
                                 "username",  "identityId",      "tags",      "alwaysConnected",
                                 "createdAt", "updatedAt",       "forwards",  "jumpHostId",
                                 "jumpHosts", "agentForwarding"};
const char* const kForwardKeys[] = {"kind", "bindAddress", "bindPort", "targetHost", "targetPort"};

template <size_t N>
bool isKnown(const std::string& key, const char* const (&known)[N]) {
    for (const char* k : known)
        if (key == k)
            return true;
    return false;
}

// "[v6]:port" for an IPv6 literal, "host:port" otherwise.
QString hostPort(const QString& host, qint64 port) {
    const QString h = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return h + QLatin1Char(':') + QString::number(port);
}

} // namespace

Json PortForward::toJson() const {
    Json j = Json::object();
    j["kind"] = toStd(toString(kind));
    j["bindAddress"] = toStd(bindAddress);
    j["bindPort"] = bindPort;
    if (kind != ForwardKind::Dynamic) {
        j["targetHost"] = toStd(targetHost);
        j["targetPort"] = targetPort;
    }
    for (const auto& [key, value] : otherKeys.items())
        if (!j.contains(key))
            j[key] = value;
    return j;
}

std::optional<PortForward> PortForward::fromJson(const Json& json) {
    if (!json.is_object())
        return std::nullopt;
    try {
        const std::optional<ForwardKind> kind = parseForwardKind(requiredText(json, "kind"));
        if (!kind)
            return std::nullopt;
        PortForward f;
        f.kind = *kind;
        f.bindAddress = optionalText(json, "bindAddress").value_or(QString());
        f.bindPort = optionalInteger(json, "bindPort").value_or(0);
        f.targetHost = optionalText(json, "targetHost").value_or(QString());
        f.targetPort = optionalInteger(json, "targetPort").value_or(0);
        for (const auto& [key, value] : json.items())
            if (!isKnown(key, kForwardKeys))
                f.otherKeys[key] = value;
        return f;
    } catch (const TypeError&) {
        return std::nullopt;
    }
}

QString PortForward::effectiveBindAddress() const {
    if (!bindAddress.trimmed().isEmpty())
        return bindAddress.trimmed();
    return kind == ForwardKind::Remote ? QStringLiteral("localhost") : QStringLiteral("127.0.0.1");
}

QString PortForward::summary() const {
    const QString arrow = QStringLiteral(" \u2192 ");
    const QString bind = hostPort(effectiveBindAddress(), bindPort);
    switch (kind) {
    case ForwardKind::Local:
        return QStringLiteral("L ") + bind + arrow + hostPort(targetHost, targetPort);
    case ForwardKind::Remote:
        return QStringLiteral("R ") + bind + arrow + hostPort(targetHost, targetPort);
    case ForwardKind::Dynamic:
        break;
    }
    return QStringLiteral("D ") + bind;
}

namespace {

// The text form of one tag element: strings as they are, other values as JSON text
// (a number 5 becomes "5", the literal true becomes "true").
QString tagText(const Json& element) {
    if (element.is_string())
        return QString::fromStdString(element.get_ref<const std::string&>());
    if (element.is_number_float()) {
        const double d = element.get<double>();
        // Whole numbers read as integers ("5", not "5.0"); the range check comes first
        // because converting a double outside 64 bits is undefined.
        constexpr double Limit = 9223372036854775808.0; // 2^63
        if (d >= -Limit && d < Limit && d == std::trunc(d))
            return QString::number(static_cast<qint64>(d));
    }
    return QString::fromStdString(dumpCompact(element));
}

} // namespace

Host Host::fromJson(const Json& json) {
    if (!json.is_object())
        throw TypeError("A host record must be a JSON object");
    Host h;
    h.id = requiredText(json, "id");
    h.label = optionalText(json, "label").value_or(QString());
    h.address = optionalText(json, "address").value_or(QString());
    h.port = optionalInteger(json, "port").value_or(22);
    h.username = optionalText(json, "username").value_or(QString());
    h.identityId = optionalText(json, "identityId");
    if (const Json* tags = findValue(json, "tags")) {
        if (!tags->is_array())
            throw TypeError("\"tags\" must be an array");
        for (const Json& t : *tags)
            h.tags.append(tagText(t));
    }
    h.alwaysConnected = isTrue(json, "alwaysConnected");
    h.createdAt = optionalInteger(json, "createdAt").value_or(0);
    h.updatedAt = optionalInteger(json, "updatedAt").value_or(0);

    // The newer settings: what cannot be read is kept as it was (in otherKeys) rather
    // than failing the record or being lost at the next save.
    bool keepForwards = false;
    if (const Json* forwards = findValue(json, "forwards")) {
        keepForwards = !forwards->is_array();
        if (forwards->is_array()) {
            for (const Json& entry : *forwards) {
                std::optional<PortForward> f = PortForward::fromJson(entry);
                if (!f) {
                    keepForwards = true;
                    h.forwards.clear();
                    break;
                }
                h.forwards.append(std::move(*f));
            }
        }
    }
    h.agentForwarding = isTrue(json, "agentForwarding");
    bool keepJump = false;
    if (const Json* jump = findValue(json, "jumpHostId")) {
        if (jump->is_string())
            h.jumpHostId = QString::fromStdString(jump->get_ref<const std::string&>());
        else
            keepJump = true;
    }
    bool keepJumps = false;
    if (const Json* jumps = findValue(json, "jumpHosts")) {
        keepJumps = !jumps->is_array() ||
                    std::any_of(jumps->begin(), jumps->end(), [](const Json& id) { return !id.is_string(); });
        if (!keepJumps)
            for (const Json& id : *jumps)
                h.jumpHostIds.append(QString::fromStdString(id.get_ref<const std::string&>()));
    }
    for (const auto& [key, value] : json.items()) {
        const bool unread = (key == "forwards" && keepForwards) || (key == "jumpHostId" && keepJump) ||
                            (key == "jumpHosts" && keepJumps);
        if (unread || !isKnown(key, kHostKeys))
            h.otherKeys[key] = value;
    }
    return h;
}

Host Host::copyWith(const Changes& changes) const {
    Host h = *this;
    if (changes.alwaysConnected)
        h.alwaysConnected = *changes.alwaysConnected;
    if (changes.createdAt)
        h.createdAt = *changes.createdAt;
    if (changes.updatedAt)
        h.updatedAt = *changes.updatedAt;
    return h;
}

QStringList namedJumpHosts(const Host& host) {
    if (!host.jumpHostId)
        return {};
    if (!host.jumpHostIds.isEmpty() && host.jumpHostIds.last() == *host.jumpHostId)
        return host.jumpHostIds;
    return {*host.jumpHostId};
}

JumpChain jumpChain(const Host& host, const QList<Host>& hosts) {
    JumpChain chain;
    QStringList seen{host.id};
    // The hops a host names come after the way to the first of them, so the chain is
    // built from the target back: the hops `host` names, then those their first names...
    QStringList named = namedJumpHosts(host);
    while (!named.isEmpty() && !chain.problem) {
        QList<Host> passed;
        for (const QString& id : std::as_const(named)) {
            if (seen.contains(id)) {
                chain.problem = QStringLiteral("The jump hosts lead back to this host. Choose another jump host.");
                break;
            }
            if (chain.hops.size() + passed.size() == kMaxJumpHosts) {
                chain.problem =
                    QStringLiteral("A host can be reached through at most %1 jump hosts.").arg(kMaxJumpHosts);
                break;
            }
            const auto found = std::find_if(hosts.begin(), hosts.end(), [&](const Host& h) { return h.id == id; });
            if (found == hosts.end()) {
                chain.problem = QStringLiteral("A jump host of this host is no longer in the vault.");
                break;
            }
            seen.append(id);
            passed.append(*found);
        }
        if (chain.problem)
            break;
        chain.hops = passed + chain.hops;
        named = namedJumpHosts(passed.first());
    }
    if (chain.problem)
        chain.hops.clear();
    return chain;
}

QString Host::endpoint() const {
    return username + QLatin1Char('@') + address + QLatin1Char(':') + QString::number(port);
}

QString Host::avatarLetter() const {
    QString source = label.trimmed();
    if (source.isEmpty())
        source = address;
    if (source.isEmpty())
        return QStringLiteral("?");
    const int length = (source.size() > 1 && source.at(0).isHighSurrogate() && source.at(1).isLowSurrogate()) ? 2 : 1;
    // QString::toUpper applies the Unicode default case mapping, independent of locale.
    return source.left(length).toUpper();
}

} // namespace velmor
