// The release manifest and installer downloads, and requests that try to leave the
// releases folder.

#include "server_harness.h"

#include <fstream>

namespace velmor::server::test {
namespace {

void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

class ReleasesTest : public testing::Test {
protected:
    void SetUp() override {
        releases = dir.path() / "releases";
        std::filesystem::create_directories(releases / "sub");
        writeFile(dir.path() / "secret.txt", "outside the releases folder");
        writeFile(releases / "sub" / "inner.bin", "in a sub-folder");
        writeFile(releases / ".hidden", "dot file");
        installer.resize(3 << 20);
        for (std::size_t i = 0; i < installer.size(); ++i)
            installer[i] = static_cast<char>((i * 131) ^ (i >> 9));
        writeFile(releases / "Velmor-Setup-1.2.0.exe", installer);
        std::filesystem::create_symlink(dir.path() / "secret.txt", releases / "link-out");
        std::filesystem::create_symlink(releases / "Velmor-Setup-1.2.0.exe",
                                        releases / "latest-installer.exe");
    }

    std::unique_ptr<LocalServer> start(std::optional<std::filesystem::path> folder) {
        ServerOptions options;
        options.releases = folder;
        return std::make_unique<LocalServer>((dir.path() / "server.db").string(), options);
    }

    TempDir dir;
    std::filesystem::path releases;
    std::string installer;
};

TEST_F(ReleasesTest, ManifestIsServedAsJsonAnd404WhenAbsent) {
    const std::string manifest =
        R"({"platforms":{"windows":{"version":"1.2.0","url":"http://127.0.0.1/downloads/Velmor-Setup-1.2.0.exe"}}})";
    auto server = start(releases);
    auto client = server->client();
    Answer none = get(client, "/v1/updates/latest");
    EXPECT_EQ(none.status, 404) << "folder without a manifest";

    writeFile(releases / "latest.json", manifest);
    const Answer a = get(client, "/v1/updates/latest");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.contentType, "application/json");
    EXPECT_EQ(a.raw, manifest) << "served as written";

    auto withoutFolder = start(std::nullopt);
    auto other = withoutFolder->client();
    EXPECT_EQ(get(other, "/v1/updates/latest").status, 404);
    EXPECT_EQ(get(other, "/downloads/Velmor-Setup-1.2.0.exe").status, 404);

    auto missingFolder = start(dir.path() / "no-such-folder");
    auto third = missingFolder->client();
    EXPECT_EQ(get(third, "/v1/updates/latest").status, 404);
}

TEST_F(ReleasesTest, InstallerFilesDownloadWhole) {
    auto server = start(releases);
    auto client = server->client();
    for (const char* name : {"Velmor-Setup-1.2.0.exe", "latest-installer.exe"}) {
        const auto result = client.Get(std::string("/downloads/") + name);
        ASSERT_TRUE(result) << name;
        EXPECT_EQ(result->status, 200) << name;
        EXPECT_EQ(result->get_header_value("Content-Type"), "application/octet-stream");
        EXPECT_TRUE(result->body == installer) << name << ": the bytes differ";
    }
}

TEST_F(ReleasesTest, PathsThatTryToLeaveTheFolderAreNotFound) {
    auto server = start(releases);
    const char* attempts[] = {
        "/downloads/../secret.txt",
        "/downloads/..%2Fsecret.txt",
        "/downloads/..%2fsecret.txt",
        "/downloads/%2e%2e%2fsecret.txt",
        "/downloads/%2E%2E/secret.txt",
        "/downloads/..",
        "/downloads/%2e%2e",
        "/downloads/%2Ftmp%2Fsecret.txt",
        "/downloads//etc/passwd",
        "/downloads/..%5Csecret.txt",
        "/downloads/sub/inner.bin",
        "/downloads/sub%2Finner.bin",
        "/downloads/link-out",
        "/downloads/.hidden",
        "/downloads/Velmor-Setup-1.2.0.exe%00.txt",
        "/downloads/",
        "/downloads/sub",
    };
    for (const char* path : attempts) {
        const std::string response =
            rawExchange(server->port(), std::string("GET ") + path +
                                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(statusOf(response), 404) << path << "\n" << response.substr(0, 300);
        EXPECT_EQ(response.find("outside the releases folder"), std::string::npos) << path;
        EXPECT_EQ(response.find("root:"), std::string::npos) << path;
    }
}

} // namespace
} // namespace velmor::server::test
