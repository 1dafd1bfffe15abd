// NativeSftpClient against a scripted SFTP server that lists and serves what a real
// one will not: a folder entry with an empty name (which names the folder itself),
// names holding "/", more entries than a walk takes, folders nested without end, and
// files that end before they should while they are copied.
#include "scripted_sftp_server.h"
#include "session_harness.h"
#include "ssh/known_hosts.h"
#include "ssh/native_sftp_client.h"
#include "support/await_task.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;
using Status = TransferState::Status;
using Direction = TransferRequest::Direction;

namespace {

const QByteArray kHome = "/home/tester";

ScriptedNode folderNode() {
    ScriptedNode n;
    n.folder = true;
    n.mode = 0755;
    return n;
}

ScriptedNode fileNode(QByteArray content, qint64 statedSize = -1) {
    ScriptedNode n;
    n.content = std::move(content);
    n.size = statedSize;
    return n;
}

class MisbehavingSftpServer : public ::testing::Test {
protected:
    // Serves `tree` and signs in to it.
    void serve(ScriptedTree tree) {
        server = std::make_unique<ScriptedSftpServer>(std::move(tree));
        ASSERT_TRUE(server->start());
        ASSERT_TRUE(local.isValid());
        NativeSftpClient::Options options;
        options.knownHosts = std::make_shared<KnownHosts>(local.filePath(QStringLiteral("known_hosts")));
        options.timeoutSeconds = 20;
        client = std::make_unique<NativeSftpClient>(options);
        SshBackendConfig config;
        config.target = {QStringLiteral("127.0.0.1"), server->port(), QStringLiteral("tester")};
        config.credentials.password = ScriptedSftpServer::password();
        const SftpReply connected = awaitTask(client->connect(config));
        ASSERT_TRUE(connected.ok()) << connected.error.toStdString();
    }

    void TearDown() override {
        if (client)
            awaitTask(client->close(true));
        client.reset();
        server.reset();
    }

    TransferState settle(quint64 id) {
        const auto state = [&] {
            for (const TransferState& t : client->transfers())
                if (t.id == id)
                    return t;
            return TransferState{};
        };
        EXPECT_TRUE(spinUntil(
            [&] {
                const Status s = state().status;
                return s != Status::Queued && s != Status::Running;
            },
            120000));
        return state();
    }

    QTemporaryDir local;
    std::unique_ptr<ScriptedSftpServer> server;
    std::unique_ptr<NativeSftpClient> client;
};

} // namespace

// A folder that lists an entry with an empty name, besides names holding "/": the
// download takes what can be saved and lists the rest as skipped with their reasons,
// and counting the folder (before a delete) stops with the reason; neither walks into
// the folder again.
TEST_F(MisbehavingSftpServer, AnEmptyNameIsRefusedNotWalked) {
    const QByteArray data = kHome + "/data";
    ScriptedTree tree;
    tree.at = [data](const QByteArray& path) -> std::optional<ScriptedNode> {
        if (path == kHome || path == data)
            return folderNode();
        if (path == data + "/ok.txt")
            return fileNode("fine");
        return std::nullopt;
    };
    tree.list = [data](const QByteArray& path) -> QList<ScriptedEntry> {
        if (path != data)
            return {};
        return {{"", folderNode()},
                {"ok.txt", fileNode("fine")},
                {"../up.txt", fileNode("up")},
                {"sub/dir", folderNode()}};
    };
    serve(std::move(tree));

    const QString parent = local.filePath(QStringLiteral("into"));
    ASSERT_TRUE(QDir().mkpath(parent));
    const TransferState down = settle(
        client->enqueue({Direction::Download, parent + QStringLiteral("/data"), data, ConflictChoice::Ask}));
    ASSERT_EQ(down.status, Status::Done) << down.error.toStdString();
    const QDir::Filters all = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    EXPECT_EQ(QDir(parent).entryList(all), QStringList{QStringLiteral("data")});
    EXPECT_EQ(QDir(parent + QStringLiteral("/data")).entryList(all), QStringList{QStringLiteral("ok.txt")});
    EXPECT_EQ(down.filesDone, 1);
    EXPECT_EQ(down.skippedEntries, 3);
    ASSERT_EQ(down.notes.size(), 3);
    for (const TransferNote& note : down.notes) {
        EXPECT_TRUE(note.skipped);
        if (note.entry.isEmpty())
            EXPECT_TRUE(note.text.contains(QLatin1String("no name"))) << note.text.toStdString();
        else
            EXPECT_TRUE(note.text.contains(QLatin1String("Windows does not allow")))
                << note.text.toStdString();
    }

    for (const bool remove : {false, true}) {
        SCOPED_TRACE(remove ? "delete" : "count");
        const SftpCountReply reply = awaitTask(remove ? client->remove(data) : client->count(data));
        EXPECT_FALSE(reply.ok());
        EXPECT_TRUE(reply.error.contains(QLatin1String("is empty"))) << reply.error.toStdString();
    }
}

// A listing beyond what a walk takes, and folders that nest without end: each stops
// with a reason instead of exhausting the client.
TEST_F(MisbehavingSftpServer, EndlessListingsAndTreesStopWithAReason) {
    const QByteArray many = kHome + "/many";
    const QByteArray deep = kHome + "/deep";
    const auto inDeep = [deep](const QByteArray& path) {
        if (!path.startsWith(deep))
            return false;
        const QByteArray rest = path.mid(deep.size());
        return rest.size() % 2 == 0 && rest == QByteArray("/d").repeated(rest.size() / 2);
    };
    auto manyEntries = std::make_shared<QList<ScriptedEntry>>();
    for (int i = 0; i < 250001; ++i)
        manyEntries->append({"f" + QByteArray::number(i), fileNode({})});
    ScriptedTree tree;
    tree.at = [many, inDeep](const QByteArray& path) -> std::optional<ScriptedNode> {
        if (path == kHome || path == many || inDeep(path))
            return folderNode();
        return std::nullopt;
    };
    tree.list = [many, inDeep, manyEntries](const QByteArray& path) -> QList<ScriptedEntry> {
        if (path == many)
            return *manyEntries;
        if (inDeep(path))
            return {{"d", folderNode()}};
        return {};
    };
    serve(std::move(tree));

    const SftpListing listing = awaitTask(client->list(many));
    EXPECT_FALSE(listing.ok());
    EXPECT_TRUE(listing.entries.isEmpty());
    EXPECT_TRUE(listing.error.contains(QLatin1String("more than 250000 entries")))
        << listing.error.toStdString();
    const SftpCountReply counted = awaitTask(client->count(many));
    EXPECT_TRUE(counted.error.contains(QLatin1String("more than 250000 entries")))
        << counted.error.toStdString();

    const TransferState down = settle(client->enqueue(
        {Direction::Download, local.filePath(QStringLiteral("deep")), deep, ConflictChoice::Ask}));
    EXPECT_EQ(down.status, Status::Failed);
    EXPECT_TRUE(down.error.contains(QLatin1String("nest more than 256 deep"))) << down.error.toStdString();
    const SftpCountReply deepCount = awaitTask(client->count(deep));
    EXPECT_TRUE(deepCount.error.contains(QLatin1String("nest more than 256 deep")))
        << deepCount.error.toStdString();
}

// A file that ends before its size while it is copied fails the transfer, and nothing
// is saved short under its name: a download from a server whose file stops half-way,
// an upload of a local file cut short while its first block is written.
TEST_F(MisbehavingSftpServer, ACopyThatEndsEarlyFails) {
    const QByteArray shortFile = kHome + "/short.bin";
    const QString source = local.filePath(QStringLiteral("source.bin"));
    {
        QFile f(source);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(8 * 1024 * 1024, 'u'));
    }
    ScriptedTree tree;
    tree.at = [shortFile](const QByteArray& path) -> std::optional<ScriptedNode> {
        if (path == kHome)
            return folderNode();
        if (path == shortFile)
            return fileNode(QByteArray(512 * 1024, 's'), 1024 * 1024);
        return std::nullopt;
    };
    tree.list = [](const QByteArray&) {
        return QList<ScriptedEntry>{};
    };
    tree.onWrite = [source](const QByteArray&, quint64 offset) {
        if (offset == 0)
            QFile::resize(source, 256 * 1024);
    };
    serve(std::move(tree));

    const QString target = local.filePath(QStringLiteral("short.bin"));
    const TransferState down =
        settle(client->enqueue({Direction::Download, target, shortFile, ConflictChoice::Ask}));
    EXPECT_EQ(down.status, Status::Failed);
    EXPECT_TRUE(down.error.contains(QLatin1String("changed while it was copied")))
        << down.error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(target));

    const QByteArray uploaded = kHome + "/source.bin";
    const TransferState up =
        settle(client->enqueue({Direction::Upload, source, uploaded, ConflictChoice::Ask}));
    EXPECT_EQ(up.status, Status::Failed);
    EXPECT_TRUE(up.error.contains(QLatin1String("changed while it was copied"))) << up.error.toStdString();
    EXPECT_FALSE(server->written().isEmpty());
    for (const auto& [from, to] : server->renamed())
        EXPECT_NE(to, uploaded) << "renamed into place: " << from.toStdString();
}
