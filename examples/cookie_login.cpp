// SPDX-License-Identifier: MIT
// Logs in with a form, then makes a call only a logged-in session may: the client's cookie jar keeps the session
// cookie the login's answer sets (on the redirect after it too) and sends it back.
//   cookie_login BASE_URL USER PASSWORD [JAR_FILE]
// BASE_URL/login takes the form fields user and password; BASE_URL/me answers for the logged-in account. With
// JAR_FILE, the cookies saved there by an earlier run are tried first (no login where they still serve), and the
// jar is saved there at the end, readable by its owner alone: it holds the session.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <ostrel.h>

namespace {

// Who the session belongs to, printed; true where the server took it.
bool showAccount(tavrin::Curl& client, const std::string& base) {
    const tavrin::Response me = client.fetch(base + "/me");
    if (me.curlStatus != CURLE_OK) {
        std::cerr << "transfer failed: " << me.curlError << "\n";
        return false;
    }
    std::cout << me.httpStatus << " " << me.body << "\n";
    return me.ok();
}

bool save(tavrin::Curl& client, const std::string& path) {
    std::ofstream file(path, std::ios::trunc);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    file << client.exportcookies();
    return static_cast<bool>(file.flush());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::cerr << "usage: cookie_login BASE_URL USER PASSWORD [JAR_FILE]\n";
        return 2;
    }
    const std::string base = argv[1];
    const std::string jarFile = argc == 5 ? argv[4] : "";
    tavrin::Curl client;
    client.cookies().followredirects(5).timeout(10000);

    if (std::ifstream saved{jarFile}) {
        client.importcookies(std::string(std::istreambuf_iterator<char>(saved), {}));
        const tavrin::Response me = client.fetch(base + "/me");
        if (me.ok()) {
            std::cout << "session kept\n" << me.httpStatus << " " << me.body << "\n";
            return save(client, jarFile) ? 0 : 1;
        }
        // Refused, expired or unreadable: log in afresh.
        client.clearcookies();
    }

    tavrin::Request login("POST", base + "/login");
    login.form({{"user", argv[2]}, {"password", argv[3]}});
    const tavrin::Response answer = client.send(login);
    if (answer.curlStatus != CURLE_OK) {
        std::cerr << "transfer failed: " << answer.curlError << "\n";
        return 1;
    }
    if (!answer.ok()) {
        std::cerr << "login refused: HTTP status " << answer.httpStatus << "\n";
        return 1;
    }
    std::cout << "logged in\n";
    if (!showAccount(client, base)) {
        return 1;
    }
    return jarFile.empty() || save(client, jarFile) ? 0 : 1;
}
