// Certificates made fresh for each test run: a throwaway CA and a server certificate it signed.
#pragma once

#include <string>
#include <vector>

namespace ostrel_test {

struct Certificates {
    std::string caPem;
    std::string serverCertificatePem;
    std::string serverKeyPem;

    // The server certificate names localhost, 127.0.0.1, ::1 and each of extraHostNames.
    static Certificates make(const std::vector<std::string>& extraHostNames = {});

    // Writes ca.pem, server.pem and server.key into directory (which must exist).
    void writeTo(const std::string& directory) const;
};

}  // namespace ostrel_test
