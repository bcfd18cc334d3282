// Making signed category database files: key pairs and signatures (the
// database builder and the tests use these; the filter only verifies).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace urlf {

// A DSA key pair with a p of pbits bits and a q of 160 bits, as PEM.
bool MakeKeyPair(unsigned pbits, std::string& privatePem, std::string& publicPem, std::string& error);
// The 40 signature bytes (r then s, least significant byte first) of the
// image under the private key.
bool SignDatabaseImage(const std::vector<std::uint8_t>& image, const std::string& privatePem,
                       std::uint8_t signature[40], std::string& error);
// r and s of a DER DSA signature, as the 40 signature bytes.
bool SignatureFromDer(const std::uint8_t* der, std::size_t length, std::uint8_t signature[40]);

}  // namespace urlf
