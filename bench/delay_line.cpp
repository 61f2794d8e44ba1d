// A link with a rate, a delay and random loss, in userspace, for kernels
// without sch_netem: two TUN devices, one in this network namespace (the
// client's) and one in a named namespace (the server's), and every IP packet
// read from one written to the other as netem would release it. Each
// direction serialises packets at the link's rate, holds them for a fixed
// one-way delay, drops at the tail once it holds its limit and may drop at
// random. The TCP stacks at both ends are the kernel's own.
// Usage: delay_line --help

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kivpatch/error.hpp"

namespace {

using kivpatch::Error;
using kivpatch::fail;
using kivpatch::fail_msg;
using kivpatch::Result;
using kivpatch::Status;

constexpr const char* usage_text = R"(usage: delay_line --ns NAME --client-if NAME --server-if NAME [options]

Joins this network namespace and the namespace NAME (made by `ip netns add
NAME`) by a link of a given rate, delay and loss, for kernels without
sch_netem. Creates the TUN device --client-if here and --server-if inside
NAME, prints "ready" once both exist, then forwards every IP packet between
them until SIGTERM or SIGINT, and then prints what each direction forwarded,
dropped and how late it released packets. The devices go away when it ends;
their addresses and bringing them up are the caller's.

  --rate-mbit N       each direction's serialisation rate, Mbit/s (200)
  --delay-ms X        each direction's fixed one-way delay, half the RTT (10)
  --loss-server P     percent of server-to-client packets dropped at random (0)
  --loss-client P     percent of client-to-server packets dropped at random (0)
  --limit-packets N   packets a direction holds, waiting or in flight, before
                      it drops new ones (4 x the bandwidth-delay product in
                      MTU-sized packets, at least 1000)
  --mtu N             both devices' MTU (1500)
  --seed N            seed of the loss draws, so a run can be repeated (1)
  --priority N        real-time (SCHED_FIFO) priority of the forwarding
                      threads, as netem's timers run ahead of every task;
                      0 keeps normal scheduling (50)
  --help              this text

Needs root (CAP_NET_ADMIN for the devices, CAP_SYS_ADMIN to enter NAME).
)";

struct Options {
    std::string ns, client_if, server_if;
    double rate_mbit = 200, delay_ms = 10, loss_server = 0, loss_client = 0;
    std::size_t limit_packets = 0;  // 0: from the bandwidth-delay product
    int mtu = 1500;
    std::uint64_t seed = 1;
    int priority = 50;
};

enum class Parsed { run, help };

template <class T>
Result<T> number(std::string_view flag, std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size())
        return fail_msg(fmt::format("{} takes a number, not \"{}\"", flag, text));
    return value;
}

Result<Parsed> parse_options(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string_view flag = argv[i];
        if (flag == "--help" || flag == "-h") return Parsed::help;
        if (i + 1 >= argc) return fail_msg(fmt::format("{} needs a value (see --help)", flag));
        std::string_view value = argv[++i];
        Status ok;
        auto take = [&](auto& field) {
            using T = std::remove_reference_t<decltype(field)>;
            auto v = number<T>(flag, value);
            if (v) field = *v;
            else ok = fail(std::move(v).error());
        };
        if (flag == "--ns") o.ns = value;
        else if (flag == "--client-if") o.client_if = value;
        else if (flag == "--server-if") o.server_if = value;
        else if (flag == "--rate-mbit") take(o.rate_mbit);
        else if (flag == "--delay-ms") take(o.delay_ms);
        else if (flag == "--loss-server") take(o.loss_server);
        else if (flag == "--loss-client") take(o.loss_client);
        else if (flag == "--limit-packets") take(o.limit_packets);
        else if (flag == "--mtu") take(o.mtu);
        else if (flag == "--seed") take(o.seed);
        else if (flag == "--priority") take(o.priority);
        else return fail_msg(fmt::format("unknown option {} (see --help)", flag));
        if (!ok) return fail(std::move(ok).error());
    }
    if (o.ns.empty() || o.client_if.empty() || o.server_if.empty())
        return fail_msg("--ns, --client-if and --server-if are required (see --help)");
    for (const auto& name : {o.client_if, o.server_if})
        if (name.size() >= IFNAMSIZ) return fail_msg(fmt::format("device name \"{}\" is longer than {} characters", name, IFNAMSIZ - 1));
    if (!(o.rate_mbit > 0)) return fail_msg("--rate-mbit must be above 0");
    if (!(o.delay_ms >= 0)) return fail_msg("--delay-ms must not be negative");
    for (double p : {o.loss_server, o.loss_client})
        if (!(p >= 0 && p <= 100)) return fail_msg("loss is a percentage from 0 to 100");
    if (o.mtu < 576 || o.mtu > 65535) return fail_msg("--mtu must be from 576 to 65535");
    if (o.priority < 0 || o.priority > 99) return fail_msg("--priority must be from 0 to 99");
    if (o.limit_packets == 0) {
        double bdp = o.rate_mbit * 1e6 / 8 * (2 * o.delay_ms / 1e3) / o.mtu;
        o.limit_packets = std::max<std::size_t>(1000, static_cast<std::size_t>(4 * bdp));
    }
    return Parsed::run;
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

std::int64_t now_ns() {
    timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// The outer message names what was being done, and what it takes when
// the system refused for want of privilege.
Error failed(Error e, std::string doing, const char* privilege) {
    if (e.os_code() == EPERM || e.os_code() == EACCES) doing += fmt::format(" needs root ({})", privilege);
    return std::move(e).context(std::move(doing));
}

// Creates the TUN device in the calling thread's network namespace: the
// device belongs to the namespace /dev/net/tun was opened in.
Result<Fd> open_tun(const std::string& name, int mtu) {
    auto context = [&](Error e) { return failed(std::move(e), fmt::format("creating TUN device {}", name), "CAP_NET_ADMIN"); };
    Fd tun(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (tun.get() < 0) return fail(context(Error::last_system().context("opening /dev/net/tun")));
    ifreq req{};
    std::memcpy(req.ifr_name, name.data(), name.size());
    req.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(tun.get(), TUNSETIFF, &req) < 0) return fail(context(Error::last_system()));
    // The buffers hold one MTU: the device must not hand over more.
    Fd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (control.get() < 0) return fail(context(Error::last_system()));
    req.ifr_mtu = mtu;
    if (::ioctl(control.get(), SIOCSIFMTU, &req) < 0) return fail(context(Error::last_system().context("setting its MTU")));
    return tun;
}

// Enters the namespace for as long as it takes to create the device, then
// returns this thread to the namespace it was in.
Result<Fd> open_tun_in(const std::string& ns, const std::string& name, int mtu) {
    auto context = [&](Error e) { return failed(std::move(e), fmt::format("entering network namespace {}", ns), "CAP_SYS_ADMIN"); };
    Fd home(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (home.get() < 0) return fail(context(Error::last_system()));
    std::string path = "/var/run/netns/" + ns;
    Fd there(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (there.get() < 0) return fail(context(Error::last_system().context(fmt::format("opening {}", path))));
    if (::setns(there.get(), CLONE_NEWNET) < 0) return fail(context(Error::last_system()));
    auto tun = open_tun(name, mtu);
    if (::setns(home.get(), CLONE_NEWNET) < 0) {
        // Forwarding from the wrong namespace would be silently wrong.
        return fail(Error::last_system().context("returning to the client's network namespace"));
    }
    return tun;
}

struct Shape {
    double ns_per_byte;  // serialisation time at the link's rate
    std::int64_t delay_ns;
    double loss;  // probability, 0 to 1
    std::size_t limit;
};

// A fixed ring of packet buffers, allocated once. The slot after the last
// queued packet is always free, so a packet is read straight into it and
// either kept by `push` or overwritten by the next read.
class PacketQueue {
public:
    PacketQueue(std::size_t limit, std::size_t slot_bytes)
        : slot_bytes_(slot_bytes), due_(limit + 1), length_(limit + 1), bytes_((limit + 1) * slot_bytes) {}

    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    bool full() const { return count_ + 1 == due_.size(); }
    std::byte* spare() { return slot(index(count_)); }
    void push(std::size_t length, std::int64_t due) {
        std::size_t i = index(count_++);
        length_[i] = length;
        due_[i] = due;
    }
    std::int64_t front_due() const { return due_[head_]; }
    const std::byte* front() const { return bytes_.data() + head_ * slot_bytes_; }
    std::size_t front_length() const { return length_[head_]; }
    void pop() {
        head_ = index(1);
        --count_;
    }

private:
    std::size_t index(std::size_t offset) const { return (head_ + offset) % due_.size(); }
    std::byte* slot(std::size_t i) { return bytes_.data() + i * slot_bytes_; }

    std::size_t slot_bytes_, head_ = 0, count_ = 0;
    std::vector<std::int64_t> due_;
    std::vector<std::size_t> length_;
    std::vector<std::byte> bytes_;
};

// How late packets left against the time the shape gave them, in
// microseconds: the link's own jitter.
class Lateness {
public:
    void add(std::int64_t late_ns) {
        auto us = static_cast<std::size_t>(std::max<std::int64_t>(0, late_ns) / 1000);
        ++buckets_[std::min(us, buckets_.size() - 1)];
        max_us_ = std::max(max_us_, us);
        ++count_;
    }
    // The quantile q in whole microseconds; beyond the last bucket, the maximum.
    std::size_t quantile(double q) const {
        auto rank = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_))));
        std::uint64_t seen = 0;
        for (std::size_t us = 0; us + 1 < buckets_.size(); ++us)
            if ((seen += buckets_[us]) >= rank) return us;
        return max_us_;
    }
    std::size_t max_us() const { return max_us_; }
    std::uint64_t count() const { return count_; }

private:
    std::array<std::uint64_t, 10'000> buckets_{};
    std::size_t max_us_ = 0;
    std::uint64_t count_ = 0;
};

struct Counters {
    std::uint64_t forwarded = 0, bytes = 0, lost = 0, queue_full = 0, oversize = 0, write_errors = 0;
    std::size_t most_queued = 0, left_queued = 0;
    Lateness lateness;
};

struct Direction {
    const char* name;
    int in, out;
    Shape shape;
    std::uint64_t seed;
    Counters counters;
    std::optional<Error> failure;
};

// Waking from a long sleep takes tens of microseconds on a busy machine,
// which would be added to an idle link's first packet each time (every
// handshake and request). A long wait ends this much early and the rest is
// spun; the short waits of a busy link only sleep.
constexpr std::int64_t long_wait_ns = 1'000'000, spin_ns = 100'000;

// One direction's loop: release every packet whose time has come, then
// wait for the next one's time or for more packets, whichever is first.
void forward(Direction& d, int stop_fd, int mtu) {
    PacketQueue queue(d.shape.limit, static_cast<std::size_t>(mtu) + 1);
    std::mt19937_64 rng(d.seed);
    std::bernoulli_distribution drop(d.shape.loss);
    std::int64_t last_departure = 0;
    Counters& c = d.counters;
    auto fatal = [&](Error e) {
        d.failure = std::move(e).context(fmt::format("forwarding {}", d.name));
        // The main thread waits for a signal; this one ends the run.
        ::kill(::getpid(), SIGTERM);
    };
    for (;;) {
        std::int64_t now = now_ns();
        while (!queue.empty() && queue.front_due() <= now) {
            c.lateness.add(now - queue.front_due());
            ssize_t n = ::write(d.out, queue.front(), queue.front_length());
            if (n < 0) {
                // Down or not yet up: the packet is lost as on a cable.
                ++c.write_errors;
            } else {
                ++c.forwarded;
                c.bytes += queue.front_length();
            }
            queue.pop();
            now = now_ns();
        }
        timespec wait{};
        timespec* timeout = nullptr;
        bool woke_early = false;
        if (!queue.empty()) {
            std::int64_t left = queue.front_due() - now;
            woke_early = left > long_wait_ns;
            if (woke_early) left -= spin_ns;
            wait = {static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
            timeout = &wait;
        }
        pollfd fds[] = {{d.in, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        int ready = ::ppoll(fds, 2, timeout, nullptr);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return fatal(Error::last_system().context("waiting for packets"));
        }
        if (ready == 0 && woke_early) {
            while (now_ns() < queue.front_due()) {
            }
            continue;
        }
        if (fds[1].revents) {
            c.left_queued = queue.size();
            return;
        }
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return fatal(Error::msg("the input device went away"));
        // A bounded batch, so packets due meanwhile are not held back.
        for (int batch = 0; batch < 64; ++batch) {
            ssize_t n = ::read(d.in, queue.spare(), static_cast<std::size_t>(mtu) + 1);
            if (n < 0) {
                if (errno == EAGAIN) break;
                if (errno == EINTR) continue;
                return fatal(Error::last_system().context("reading a packet"));
            }
            if (n == 0) break;
            auto length = static_cast<std::size_t>(n);
            std::int64_t arrival = now_ns();
            if (length > static_cast<std::size_t>(mtu)) {
                ++c.oversize;
            } else if (d.shape.loss > 0 && drop(rng)) {
                ++c.lost;
            } else if (queue.full()) {
                ++c.queue_full;
            } else {
                last_departure = std::max(arrival, last_departure) +
                                 static_cast<std::int64_t>(std::llround(static_cast<double>(length) * d.shape.ns_per_byte));
                queue.push(length, last_departure + d.shape.delay_ns);
                c.most_queued = std::max(c.most_queued, queue.size());
            }
        }
    }
}

void print_counters(const Direction& d) {
    const Counters& c = d.counters;
    // Every packet that met the loss draw.
    std::uint64_t offered = c.forwarded + c.write_errors + c.lost + c.queue_full + c.left_queued;
    double lost_percent = offered ? 100.0 * static_cast<double>(c.lost) / static_cast<double>(offered) : 0.0;
    std::printf("%s: forwarded %llu packets (%llu bytes), dropped %llu by loss (%.2f %% of %llu), %llu by the queue limit, "
                "%llu oversize, %llu unwritable, %zu still queued at the end; most queued %zu; "
                "released late by p50 %zu us, p99 %zu us, p99.9 %zu us, max %zu us\n",
                d.name, static_cast<unsigned long long>(c.forwarded), static_cast<unsigned long long>(c.bytes),
                static_cast<unsigned long long>(c.lost), lost_percent, static_cast<unsigned long long>(offered),
                static_cast<unsigned long long>(c.queue_full), static_cast<unsigned long long>(c.oversize),
                static_cast<unsigned long long>(c.write_errors), c.left_queued, c.most_queued, c.lateness.quantile(0.5),
                c.lateness.quantile(0.99), c.lateness.quantile(0.999), c.lateness.max_us());
}

Status run(const Options& o) {
    // Signals are taken by sigwait below, never by a handler; the
    // forwarding threads inherit the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Sleeps end when asked, not up to 50 us later: that slack would be
    // jitter on every packet.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    auto client = open_tun(o.client_if, o.mtu);
    if (!client) return fail(std::move(client).error());
    auto server = open_tun_in(o.ns, o.server_if, o.mtu);
    if (!server) return fail(std::move(server).error());
    Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stop.get() < 0) return fail(Error::last_system().context("creating the stop event"));

    auto shape = [&](double loss_percent) {
        return Shape{.ns_per_byte = 8e3 / o.rate_mbit,
                     .delay_ns = static_cast<std::int64_t>(std::llround(o.delay_ms * 1e6)),
                     .loss = loss_percent / 100,
                     .limit = o.limit_packets};
    };
    // Counters hold a histogram each: kept off the stack.
    std::vector<Direction> directions;
    directions.push_back({.name = "client to server", .in = client->get(), .out = server->get(), .shape = shape(o.loss_client), .seed = o.seed});
    directions.push_back({.name = "server to client", .in = server->get(), .out = client->get(), .shape = shape(o.loss_server), .seed = o.seed + 1});
    {
        std::vector<std::jthread> threads;
        std::string scheduling = o.priority ? fmt::format("SCHED_FIFO {}", o.priority) : "normal scheduling";
        for (auto& d : directions) {
            threads.emplace_back([&d, &stop, mtu = o.mtu] { forward(d, stop.get(), mtu); });
            sched_param param{.sched_priority = o.priority};
            if (int e = o.priority ? pthread_setschedparam(threads.back().native_handle(), SCHED_FIFO, &param) : 0) {
                // Still a link, only a later one under load: say so and go on.
                std::fprintf(stderr, "delay_line: %s\n", Error::system(e).context("real-time priority refused, packets may leave late under load").chain_form().c_str());
                scheduling = "normal scheduling";
            }
        }
        std::printf("ready: %s here and %s in %s, %g Mbit/s, %g ms each way, loss %g %% to the server and %g %% to the client, "
                    "limit %zu packets, %s\n",
                    o.client_if.c_str(), o.server_if.c_str(), o.ns.c_str(), o.rate_mbit, o.delay_ms, o.loss_client, o.loss_server,
                    o.limit_packets, scheduling.c_str());
        std::fflush(stdout);
        int signal = 0;
        sigwait(&stop_signals, &signal);
        // An eventfd write fails only on overflow, which one write cannot reach.
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(stop.get(), &one, sizeof one);
    }
    for (const auto& d : directions) print_counters(d);
    // What the link cost the machine it shares with the ends.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("cpu: %.2f s user, %.2f s system\n", static_cast<double>(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6,
                static_cast<double>(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec / 1e6);
    for (auto& d : directions)
        if (d.failure) return fail(std::move(*d.failure));
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    auto parsed = parse_options(argc, argv, options);
    if (!parsed) {
        std::fprintf(stderr, "delay_line: %s\n", parsed.error().chain_form().c_str());
        return 2;
    }
    if (*parsed == Parsed::help) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (auto ran = run(options); !ran) {
        std::fprintf(stderr, "delay_line: %s\n", ran.error().chain_form().c_str());
        return 1;
    }
    return 0;
}
