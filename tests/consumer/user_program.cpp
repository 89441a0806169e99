// SPDX-License-Identifier: MIT
// Calls the user library's one function; exits 0 only for a complete transfer answered with 200.
extern "C" int user_library_fetch(const char* url);

int main(int argc, char** argv) {
    return argc == 2 ? user_library_fetch(argv[1]) : 2;
}
