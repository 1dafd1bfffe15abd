#include "ui/screens/jump_hops.h"

#include "controller/app_controller.h"

namespace velmor {

SshCredentials credentialsOf(const Identity& identity) {
    SshCredentials credentials;
    switch (identity.type) {
    case IdentityType::Agent:
        credentials.useAgent = true;
        break;
    case IdentityType::Key:
        credentials.privateKey = identity.privateKeyPem;
        credentials.passphrase = identity.passphrase;
        break;
    case IdentityType::Password:
        credentials.password = identity.password;
        break;
    }
    return credentials;
}

bool signsInWithNothing(const SshCredentials& credentials) {
    return !credentials.useAgent && (!credentials.password || credentials.password->isEmpty()) &&
           (!credentials.privateKey || credentials.privateKey->trimmed().isEmpty());
}

QString hopName(const Host& hop) {
    return hop.label.trimmed().isEmpty() ? hop.address : hop.label;
}

QCoro::Task<JumpHops> jumpHops(Host host, const AppController& controller, QHash<QString, QString> kept,
                               AskHopPassword ask, std::function<bool()> alive) {
    JumpHops result;
    const JumpChain chain = jumpChain(host, controller.hosts());
    if (chain.problem) {
        result.problem = chain.problem;
        co_return result;
    }
    for (const Host& hop : chain.hops) {
        SshHop h;
        h.name = hopName(hop);
        h.target = {hop.address, hop.port, hop.username};
        const std::optional<Identity> identity = controller.identityById(hop.identityId);
        if (identity && identity->isUsable()) {
            h.credentials = credentialsOf(*identity);
        } else if (const auto found = kept.constFind(hop.id); found != kept.cend()) {
            h.credentials.password = found.value();
        } else {
            const QString detail = QStringLiteral("Jump host \u201c%1\u201d: %2").arg(h.name, hop.endpoint());
            QCoro::Task<std::optional<QString>> asking = ask(hop.username, detail);
            std::optional<QString> answer = co_await std::move(asking);
            if (!alive() || !answer) {
                result.stopped = true;
                co_return result;
            }
            result.asked.insert(hop.id, *answer);
            kept.insert(hop.id, *answer);
            h.credentials.password = std::move(answer);
        }
        result.hops.append(h);
    }
    co_return result;
}

} // namespace velmor
