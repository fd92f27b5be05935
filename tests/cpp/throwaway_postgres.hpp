#pragma once

// A private PostgreSQL server for tests that need real query results: a fresh
// cluster in a temporary folder, reachable only through a unix socket in that
// folder (no TCP port to collide with), stopped and removed on destruction.
// The server refuses to run as root, so under root it runs as "postgres".

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

class ThrowawayPostgres {
public:
    // Throws std::runtime_error with the reason when no server can be started.
    ThrowawayPostgres() {
        namespace fs = std::filesystem;
        bin_ = find_bin_dir();

        std::string pattern = (fs::temp_directory_path() / "kolvane-pg-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;

        if (geteuid() == 0) {
            const passwd* pw = getpwnam("postgres");
            if (pw == nullptr) fail("running as root and there is no user postgres");
            if (chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) fail("chown failed");
            as_user_ = "runuser -u postgres -- ";
        }

        run(bin_ + "/initdb -D " + dir_ + "/data -U kolvane --auth=trust -E UTF8"
                   " --no-locale --no-sync");
        run(bin_ + "/pg_ctl -D " + dir_ + "/data -l " + dir_ + "/server.log -w -t 60"
                   " -o \"-c listen_addresses='' -k " + dir_ + " -p 5432 -c fsync=off\" start");
        started_ = true;
    }

    ~ThrowawayPostgres() {
        if (started_) {
            std::system(("cd " + dir_ + " && " + as_user_ + bin_ + "/pg_ctl -D " + dir_ +
                         "/data -m immediate -w stop >/dev/null 2>&1").c_str());
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    ThrowawayPostgres(const ThrowawayPostgres&) = delete;
    ThrowawayPostgres& operator=(const ThrowawayPostgres&) = delete;

    std::string conninfo() const {
        return "host=" + dir_ + " port=5432 user=kolvane dbname=postgres";
    }

    // The folder of the server's unix socket (a libpq host).
    const std::string& socket_dir() const { return dir_; }

private:
    static std::string find_bin_dir() {
        namespace fs = std::filesystem;
        std::vector<std::pair<int, std::string>> found;  // (major version, bin dir)
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
            const fs::path bin = entry.path() / "bin";
            if (fs::exists(bin / "pg_ctl") && fs::exists(bin / "initdb"))
                found.emplace_back(std::atoi(entry.path().filename().c_str()), bin.string());
        }
        if (found.empty())
            throw std::runtime_error("no PostgreSQL server under /usr/lib/postgresql (apt-get install postgresql)");
        return std::max_element(found.begin(), found.end())->second;
    }

    void run(const std::string& command) {
        const std::string log = dir_ + "/setup.log";
        const std::string line = "cd " + dir_ + " && " + as_user_ + command + " >>" + log + " 2>&1";
        if (std::system(line.c_str()) != 0) {
            std::ifstream in(log);
            std::stringstream text;
            text << in.rdbuf();
            fail("command failed: " + command + "\n" + text.str());
        }
    }

    [[noreturn]] void fail(const std::string& why) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        throw std::runtime_error("throwaway PostgreSQL: " + why);
    }

    std::string bin_;
    std::string dir_;
    std::string as_user_;
    bool started_ = false;
};
