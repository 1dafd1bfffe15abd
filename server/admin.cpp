#include "server/admin.h"

#include "server/release_publisher.h"
#include "server/text_util.h"

#include <ctime>

namespace velmor::server {

std::string formatUtc(std::int64_t millis) {
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

int runAdminCommand(const CommandLine& line, Storage& storage, std::int64_t now, std::ostream& out,
                    std::ostream& err) {
    if (line.admin == AdminCommand::ListAccounts) {
        out << "email\tid\tcreated\tdevices\titems\n";
        for (const AccountSummary& a : storage.listAccounts())
            out << a.email << '\t' << a.id << '\t' << formatUtc(a.createdAt) << '\t' << a.devices << '\t'
                << a.items << '\n';
        return 0;
    }

    const std::string email = normalizeEmail(line.email);
    const auto account = storage.findAccountByEmail(email);
    if (!account) {
        err << "velmor-server: no account with the email " << email << "\n";
        return 1;
    }
    switch (line.admin) {
    case AdminCommand::ListAccounts:
    case AdminCommand::PublishRelease:
        break;
    case AdminCommand::ListDevices:
        out << "device\tname\tplatform\tcreated\tlast seen\tstatus\n";
        for (const DeviceRecord& d : storage.listDevices(account->id)) {
            out << d.id << '\t' << d.name << '\t' << d.platform << '\t' << formatUtc(d.createdAt) << '\t'
                << formatUtc(d.lastSeenAt) << '\t'
                << (d.revokedAt ? "revoked " + formatUtc(*d.revokedAt) : std::string("active")) << '\n';
        }
        return 0;
    case AdminCommand::RevokeDevice:
        if (!storage.revokeDevice(account->id, line.device, now)) {
            err << "velmor-server: " << email << " has no device " << line.device << "\n";
            return 1;
        }
        out << "Revoked device " << line.device << " of " << email
            << ": its tokens are gone and it can no longer sign in.\n";
        return 0;
    case AdminCommand::DeleteAccount:
        if (!storage.deleteAccount(account->id)) {
            err << "velmor-server: no account with the email " << email << "\n";
            return 1;
        }
        out << "Deleted the account " << email << " with its devices and items.\n";
        return 0;
    }
    return 0;
}

int runPublishRelease(const CommandLine& line, std::ostream& out, std::ostream& err) {
    ReleaseRequest request;
    request.releases = line.options.releases.value_or(std::filesystem::path());
    request.installer = line.installer;
    request.version = line.releaseVersion;
    request.notes = line.notes;
    request.keyFile = line.keyFile;
    request.baseUrl = line.baseUrl;
    request.platform = line.platform;
    try {
        const PublishedRelease release = publishRelease(request);
        out << "Published " << request.version << " for " << request.platform << ": " << release.url << "\n"
            << "sha256     " << release.sha256 << "\n"
            << "signature  " << release.signature << "\n"
            << "public key " << release.publicKey
            << " (clients must be built with VELMOR_UPDATE_PUBLIC_KEY=" << release.publicKey << ")\n";
        return 0;
    } catch (const std::exception& e) {
        err << "velmor-server: " << e.what() << "\n";
        return 1;
    }
}

} // namespace velmor::server
