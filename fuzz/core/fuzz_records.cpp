// Feeds arbitrary JSON (and text) to the record readers: each must accept it or refuse
// it with its documented failure, never crash or throw anything else.
#include "common/errors.h"
#include "crypto/crypto_service.h"
#include "models/host.h"
#include "models/identity.h"
#include "sync/hlc.h"
#include "sync/stored_item.h"

#include <cstdio>
#include <cstdlib>

using namespace velmor;

namespace {

template <typename Read>
void readOrRefuse(Read read) {
    try {
        read();
    } catch (const TypeError&) {
    }
}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

void readAll(const Json& json) {
    readOrRefuse([&] {
        const Host h = Host::fromJson(json);
        check(Host::fromJson(h.toJson()) == h, "host does not round-trip");
    });
    readOrRefuse([&] {
        const Identity i = Identity::fromJson(json);
        check(Identity::fromJson(i.toJson()) == i, "identity does not round-trip");
    });
    readOrRefuse([&] {
        const StoredItem s = StoredItem::fromRecord("id", json);
        check(StoredItem::fromRecord("id", s.toJson()) == s, "stored item does not round-trip");
    });
    readOrRefuse([&] {
        const KdfParams k = KdfParams::fromJson(json);
        check(KdfParams::fromJson(k.toJson()) == k, "kdf params do not round-trip");
    });
    readOrRefuse([&] {
        const WrappedKey w = WrappedKey::fromJson(json);
        check(WrappedKey::fromJson(w.toJson()) == w, "wrapped key does not round-trip");
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const Json json = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!json.is_discarded()) {
        readAll(json);
        if (json.is_object())
            for (const auto& [key, value] : json.items())
                readAll(value);
    }

    const QString text = QString::fromUtf8(bytes.data(), qsizetype(size));
    try {
        const QByteArray decoded = decodeBase64Strict(text);
        check(decodeBase64Strict(encodeBase64(decoded)) == decoded, "Base64 does not round-trip");
    } catch (const FormatError&) {
    }
    if (const auto hlc = Hlc::tryParse(text))
        check(Hlc::tryParse(hlc->encode()) == hlc, "clock text does not round-trip");
    return 0;
}
