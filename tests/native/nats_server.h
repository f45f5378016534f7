// A private nats-server for tests that stream: JetStream on, a free loopback
// port, a temporary store, optionally a small maximum payload, a user and
// password, or a monitoring port. The server is stopped (and its store removed) when the object
// goes, whatever the test did; kill() and restart() simulate an outage on the
// same port and store.
//
//     NatsServerOptions opt;
//     opt.max_payload = 8192;
//     NatsServer srv(opt);
//     ASSERT_TRUE(srv.ok()) << srv.error();
//     ov_ctx* pub = ov_pub_create(srv.url("iq").c_str(), OV_SAMPLE_CF32);
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace ovtest {

struct NatsServerOptions {
    int64_t max_payload = 0; // 0: the server's default (1 MiB)
    std::string user;        // with password: clients must authenticate
    std::string password;
    bool monitor = false;    // an HTTP monitoring port, for client_msgs_in()
};

class NatsServer {
public:
    explicit NatsServer(NatsServerOptions opt = {}) : opt_(opt) {
        const std::string bin = find_binary();
        if (bin.empty()) {
            error_ = "nats-server not found (install the nats-server package)";
            return;
        }
        bin_ = bin;
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/ov-nats-XXXXXX";
        if (!mkdtemp(templ.data())) {
            error_ = "cannot create a temporary store";
            return;
        }
        dir_ = templ;
        port_ = free_port();
        if (opt_.monitor)
            monitor_port_ = free_port();
        if (port_ <= 0 || (opt_.monitor && monitor_port_ <= 0)) {
            error_ = "no free port";
            return;
        }
        write_config();
        start();
    }
    ~NatsServer() {
        stop(SIGTERM);
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    NatsServer(const NatsServer&) = delete;
    NatsServer& operator=(const NatsServer&) = delete;

    bool ok() const { return pid_ > 0 && error_.empty(); }
    const std::string& error() const { return error_; }
    int port() const { return port_; }
    // "nats://127.0.0.1:PORT" with "/name" when given.
    std::string url(const std::string& name = "") const {
        std::string u = "nats://127.0.0.1:" + std::to_string(port_);
        return name.empty() ? u : u + "/" + name;
    }
    // Messages the server has taken from its clients since it (re)started, as
    // its monitoring port lists them per connection; -1 without a monitoring
    // port or an answer. What a client's messages did once they left it.
    int64_t client_msgs_in() const {
        if (monitor_port_ <= 0)
            return -1;
        const std::string page = http_get(monitor_port_, "/connz");
        if (page.find("\"connections\"") == std::string::npos)
            return -1;
        int64_t total = 0;
        const std::string key = "\"in_msgs\":";
        for (size_t at = page.find(key); at != std::string::npos; at = page.find(key, at + key.size()))
            total += std::strtoll(page.c_str() + at + key.size(), nullptr, 10);
        return total;
    }
    // SIGKILL, as a crash would.
    void kill() { stop(SIGKILL); }
    // Starts again on the same port and store.
    bool restart() {
        stop(SIGTERM);
        error_.clear();
        start();
        return ok();
    }
    // Starts again on the same port with another maximum payload (0: the
    // server's default), as a server reconfigured during an outage would.
    bool restart_with_max_payload(int64_t max_payload) {
        stop(SIGTERM);
        opt_.max_payload = max_payload;
        write_config();
        error_.clear();
        start();
        return ok();
    }
    // Starts again on the same port with an empty store: every JetStream
    // stream and consumer is gone, as after a server replaced with a new disk.
    bool restart_empty() {
        stop(SIGTERM);
        std::error_code ec;
        std::filesystem::remove_all(dir_ + "/store", ec);
        error_.clear();
        start();
        return ok();
    }
    // SIGSTOP and SIGCONT: a partition, the connection up but nothing answered. The stop reaches
    // the server's threads one after another; until all have it, one may still answer (a loaded
    // machine showed a round trip answered after the kill had returned), so freeze() returns only
    // once every thread is stopped (or after 2 s).
    void freeze() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGSTOP);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!all_stopped() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void thaw() {
        if (pid_ > 0)
            ::kill(pid_, SIGCONT);
    }

private:
    // Every thread of the server in the stopped state ('T' in its stat line, after the name).
    bool all_stopped() const {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path tasks = "/proc/" + std::to_string(pid_) + "/task";
        for (const auto& e : fs::directory_iterator(tasks, ec)) {
            std::ifstream f(e.path() / "stat");
            std::string line;
            std::getline(f, line);
            const size_t p = line.rfind(')');
            if (p == std::string::npos || p + 2 >= line.size() || line[p + 2] != 'T')
                return false;
        }
        return !ec;
    }

    static std::string find_binary() {
        if (const char* e = std::getenv("NATS_SERVER"); e && *e)
            return e;
        std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
        path += ":/usr/sbin:/usr/local/sbin:/usr/bin:/usr/local/bin";
        size_t start = 0;
        while (start <= path.size()) {
            size_t end = path.find(':', start);
            if (end == std::string::npos)
                end = path.size();
            const std::string cand = path.substr(start, end - start) + "/nats-server";
            if (end > start && access(cand.c_str(), X_OK) == 0)
                return cand;
            start = end + 1;
        }
        return {};
    }

    static int free_port() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        socklen_t len = sizeof a;
        int port = -1;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        close(fd);
        return port;
    }

    bool accepting() const {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port_));
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        return ok;
    }

    static std::string http_get(int port, const std::string& path) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return {};
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        std::string out;
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
            if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
                char buf[4096];
                for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
                    out.append(buf, static_cast<size_t>(n));
            }
        }
        close(fd);
        return out;
    }

    void write_config() {
        std::ofstream f(dir_ + "/server.conf");
        f << "listen: 127.0.0.1:" << port_ << "\n";
        if (monitor_port_ > 0)
            f << "http: 127.0.0.1:" << monitor_port_ << "\n";
        if (opt_.max_payload > 0)
            f << "max_payload: " << opt_.max_payload << "\n";
        if (!opt_.user.empty())
            f << "authorization {\n  user: \"" << opt_.user << "\"\n  password: \"" << opt_.password
              << "\"\n}\n";
        f << "jetstream {\n  store_dir: \"" << dir_ << "/store\"\n}\n";
    }

    void start() {
        const std::string conf = dir_ + "/server.conf";
        const std::string log = dir_ + "/server.log";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        // Nothing else of ours goes with it: a test that dies without stopping
        // its server must not leave a lock or a pipe of its parent held open.
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        const char* argv[] = {bin_.c_str(), "-js", "-c", conf.c_str(), nullptr};
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, bin_.c_str(), &fa, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            error_ = "cannot start nats-server";
            return;
        }
        pid_ = pid;
        // Ready when it accepts connections (JetStream is up by then).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            if (accepting())
                return;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                error_ = "nats-server exited at start (see " + log + ")";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        error_ = "nats-server did not accept connections";
    }

    void stop(int sig) {
        if (pid_ <= 0)
            return;
        ::kill(pid_, sig);
        ::kill(pid_, SIGCONT); // a frozen server takes its signal only when woken
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
    }

    NatsServerOptions opt_;
    std::string bin_;
    std::string dir_;
    std::string error_;
    int port_ = -1;
    int monitor_port_ = -1;
    pid_t pid_ = -1;
};

} // namespace ovtest
