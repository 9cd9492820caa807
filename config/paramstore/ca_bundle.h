// The system's trusted CA certificates, for a client whose TLS library was
// not built for this host (the portable build links OpenSSL statically, with
// no CA file or directory of its own).
//
// Each family of Linux distributions keeps the certificates in one PEM file
// of its own; the helper looks for them in the order below and takes the
// first that is there. AWS_CA_BUNDLE names another file instead.
#ifndef QUELLOR_CONFIG_PARAMSTORE_CA_BUNDLE_H_
#define QUELLOR_CONFIG_PARAMSTORE_CA_BUNDLE_H_

#include <array>
#include <span>
#include <string>

#include "core/error.h"

namespace quellor::paramstore {

inline constexpr std::array<const char*, 6> kCaBundlePaths = {
    "/etc/ssl/certs/ca-certificates.crt",                  // Debian, Ubuntu, Alpine
    "/etc/pki/tls/certs/ca-bundle.crt",                    // RHEL, CentOS, Fedora, Amazon Linux
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // the same, where the link above is missing
    "/etc/ssl/ca-bundle.pem",                              // SUSE
    "/var/lib/ca-certificates/ca-bundle.pem",              // SUSE, the file behind the one above
    "/etc/ssl/cert.pem",                                   // Alpine and others
};

// The first of paths that is a regular, non-empty file this process can
// open for reading (a FIFO there cannot hold it up). None: kNotFound, with a
// message that names every path looked at and AWS_CA_BUNDLE.
Result<std::string> FindCaBundle(std::span<const char* const> paths = kCaBundlePaths);

}  // namespace quellor::paramstore

#endif  // QUELLOR_CONFIG_PARAMSTORE_CA_BUNDLE_H_
