#pragma once

#include <cerrno>

namespace tarnu {

// The answers of the provider that are not items or bytes. The codes are
// those the file-provider framework knows them by; `errnoOf` is how the
// mounted folder says them.
enum class ProviderError {
    none,
    // NSFileProviderErrorDomain -1005: the identifier names no item.
    noSuchItem,
    // NSFileProviderErrorDomain -1004: no configuration, or an answer that
    // cannot be the asked bytes.
    serverUnreachable,
    // NSCocoaErrorDomain 4: a download that gave no file.
    noSuchFile,
    // NSCocoaErrorDomain 3328: every change; the file is read-only.
    featureUnsupported,
    // The request did not get an answer (or was cancelled).
    transport,
    // The kept file could not be written.
    writeFailed,
    // The remote file is not the version whose bytes are kept.
    contentChanged,
};

constexpr int errnoOf(ProviderError error) {
    switch (error) {
        case ProviderError::none:
            return 0;
        case ProviderError::noSuchItem:
            return ENOENT;
        case ProviderError::featureUnsupported:
            return EROFS;
        default:
            return EIO;
    }
}

}  // namespace tarnu
