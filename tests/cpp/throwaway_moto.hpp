/*
 * Construction does all the work in a fixed order: find the program, pick a port, make a temporary
 * folder, spawn the child with its output going to a log there, wait until the port accepts
 * connections, then send the setup calls. The folder, port and process id are shared by these
 * steps and by the cleanup. A step that fails once the folder exists goes through fail(), which
 * puts the server log into the exception. Tests then need only the endpoint, the key pair and the
 * name of the foreign bucket.
 */
#pragma once

// A private S3-compatible server for the object-store tests: moto_server on a
// free loopback port, stopped on destruction. It checks request signatures:
// the first few requests (made here) create a user with full rights and an
// access key, and every later request must be signed with that key.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

class ThrowawayMoto {
public:
    // Throws std::runtime_error with the reason when no server can be started.
    ThrowawayMoto() {
        namespace fs = std::filesystem;
        const std::string program = find_on_path("moto_server");
        if (program.empty())
            throw std::runtime_error(
                "moto_server is not on PATH: install moto[server] (pip install -r scripts/requirements.txt)");
        port_ = free_port();
        // mkdtemp overwrites the XXXXXX in place, so it needs a writable buffer, and dir_ is set
        // only once the folder exists.
        std::string pattern = (fs::temp_directory_path() / "kolvane-moto-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = dir_ + "/server.log";
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Must follow the open of descriptor 1: actions run in the order added, and this makes
        // stderr share the log.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            // An inherited value is dropped, so the child sees just the one appended below.
            if (std::string_view(*e).starts_with("INITIAL_NO_AUTH_ACTION_COUNT=")) continue;
            env_text.emplace_back(*e);
        }
        env_text.push_back("INITIAL_NO_AUTH_ACTION_COUNT=" + std::to_string(kSetupRequests));
        // Pointers are taken only after env_text is complete, because growing that vector could
        // move the strings they point into. The null entry ends the array, as posix_spawn
        // requires.
        std::vector<char*> env;
        for (std::string& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        std::string port_text = std::to_string(port_);
        std::vector<std::string> args_text = {program, "-H", "127.0.0.1", "-p", port_text};
        std::vector<char*> args;
        for (std::string& a : args_text) args.push_back(a.data());
        args.push_back(nullptr);
        const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, args.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number itself, so zero means success.
        if (rc != 0) fail("cannot start " + program);

        wait_until_listening();
        create_user();
    }

    ~ThrowawayMoto() {
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // A copy would stop the same process and remove the same folder a second time.
    ThrowawayMoto(const ThrowawayMoto&) = delete;
    ThrowawayMoto& operator=(const ThrowawayMoto&) = delete;

    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::string& access_key() const { return access_key_; }
    const std::string& secret_key() const { return secret_key_; }
    // A bucket that another account owns.
    static std::string foreign_bucket() { return "someone-elses-bucket"; }

private:
    // Asks with SIGTERM, polls 50 times at 100 ms (about 5 s), then uses SIGKILL and blocks until
    // the child is reaped. pid_ returns to 0 once it is reaped, so a second call does nothing.
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            for (int i = 0; i < 50; ++i) {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = 0;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (pid_ > 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                pid_ = 0;
            }
        }
    }

    // Must equal the number of setup_call uses in create_user: three IAM calls and one bucket PUT.
    // With a larger value, the first test requests would go unchecked; with a smaller one, the
    // last setup calls would be checked against the made-up "setup" credentials.
    static constexpr int kSetupRequests = 4;

    static std::string find_on_path(const std::string& name) {
        const char* path = std::getenv("PATH");
        std::stringstream dirs(path != nullptr ? path : "");
        std::string dir;
        while (std::getline(dirs, dir, ':')) {
            // An empty PATH entry means the current folder, so ":/usr/bin" tries "./moto_server"
            // first.
            const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        return {};
    }

    static int free_port() {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel choose; getsockname then reads the choice back into addr.
        addr.sin_port = 0;
        socklen_t len = sizeof addr;
        if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            if (s >= 0) close(s);
            throw std::runtime_error("no free loopback port");
        }
        // Closed before returning so that the server can bind the port itself.
        close(s);
        return ntohs(addr.sin_port);
    }

    void wait_until_listening() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            // Notices a server that died at startup without waiting out the deadline. The child is
            // already reaped here, so pid_ is cleared before fail() calls stop(), which would
            // otherwise signal a stale id.
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = 0;
                fail("moto_server exited");
            }
            const int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<uint16_t>(port_));
            // Only a TCP connection is made, with no HTTP request, so polling uses up none of the
            // kSetupRequests allowance.
            const bool up = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            close(s);
            if (up) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        fail("moto_server did not listen within 60 s");
    }

    // One unauthenticated call (an IAM form, or a PUT of an S3 path);
    // returns the answer's body.
    std::string setup_call(const std::string& form, const std::string& s3_path = "") {
        CURL* curl = curl_easy_init();
        std::string body;
        const std::string url = "http://" + endpoint() + "/" + s3_path;
        // Sent only with the S3 call, making the bucket belong to an account other than the new
        // user's; the list is freed on both paths.
        curl_slist* headers = curl_slist_append(nullptr, "x-moto-account-id: 111122223333");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
        if (s3_path.empty()) {
            curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:iam");
        } else {
            // POSTFIELDS has already selected POST, so the method name is replaced; the body is
            // the empty form.
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
        }
        curl_easy_setopt(curl, CURLOPT_USERNAME, "setup");
        curl_easy_setopt(curl, CURLOPT_PASSWORD, "setup");
        // The unary plus turns the lambda into a plain function pointer, which the variadic
        // curl_easy_setopt needs. Returning less than s * n would make curl abort the transfer.
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
            static_cast<std::string*>(u)->append(d, s * n);
            return s * n;
        });
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        const CURLcode rc = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(curl);
        curl_slist_free_all(headers);
        if (rc != CURLE_OK || status != 200) fail("setup call failed: " + form + s3_path + "\n" + body);
        return body;
    }

    static std::string element(const std::string& xml, const std::string& tag) {
        const std::size_t b = xml.find("<" + tag + ">");
        const std::size_t e = xml.find("</" + tag + ">");
        if (b == std::string::npos || e == std::string::npos) return {};
        // The 2 counts the angle brackets of the opening tag. For "AccessKeyId" (11 characters)
        // with b = 100 and e = 133, the text starts at 113 and is 20 long.
        return xml.substr(b + tag.size() + 2, e - b - tag.size() - 2);
    }

    void create_user() {
        // The user comes first, since the policy and the key are both attached to it by name.
        setup_call("Action=CreateUser&Version=2010-05-08&UserName=kolvane");
        // {"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"*","Resource":"*"}]}
        setup_call("Action=PutUserPolicy&Version=2010-05-08&UserName=kolvane&PolicyName=all&PolicyDocument="
            "%7B%22Version%22%3A%222012-10-17%22%2C%22Statement%22%3A%5B%7B%22Effect%22%3A%22Allow%22%2C"
            "%22Action%22%3A%22%2A%22%2C%22Resource%22%3A%22%2A%22%7D%5D%7D");
        const std::string key = setup_call("Action=CreateAccessKey&Version=2010-05-08&UserName=kolvane");
        access_key_ = element(key, "AccessKeyId");
        secret_key_ = element(key, "SecretAccessKey");
        if (access_key_.empty() || secret_key_.empty()) fail("no access key in the IAM answer:\n" + key);
        setup_call("", foreign_bucket());
    }

    // A constructor that throws never runs the destructor, so the cleanup is repeated here. The
    // log is read before its folder is removed, and the server is stopped before the removal so
    // that it no longer writes there.
    [[noreturn]] void fail(const std::string& why) {
        std::ifstream in(dir_ + "/server.log");
        std::stringstream text;
        text << in.rdbuf();
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        throw std::runtime_error("throwaway moto_server: " + why + "\n" + text.str());
    }

    std::string dir_;
    int port_ = 0;
    // 0 means there is no child to stop or reap.
    pid_t pid_ = 0;
    std::string access_key_;
    std::string secret_key_;
};
