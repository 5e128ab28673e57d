/*
 * Serves the render service's HTTP routes in-process with cpp-httplib: device-code sign-in with a
 * browser page to approve it, rotating refresh tokens, the account and instrument list, a warm-up
 * clock, WAV renders and control curves. Every route is wrapped by bind and serve, which log the
 * request, apply any fault queued for its path, run the handler and record the status given.
 * Handlers and the public methods share the state in Impl under one mutex, while a separate stop
 * mutex and condition variable cut injected delays short. start must succeed before requests are
 * served, and stop, which the destructor calls, joins the server thread.
 */
#include "MarluneService.h"

#include "ReferenceSynth.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

namespace marlune::service {

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;
using Route = std::function<void(const httplib::Request&, httplib::Response&)>;

constexpr int kTokenBytes = 24;       // 48 hex characters
constexpr int kDeviceCodeBytes = 20;  // 40 hex characters
// Eight drawn characters with a hyphen put in after the fourth, so a user code is nine characters
// long.
constexpr int kUserCodeLength = 8;
constexpr char kUserCodeAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";  // no 0/O, 1/I
// A device code older than ten minutes is refused at poll with 410, and the same number goes to
// the client as expires_in.
constexpr double kDeviceCodeLifetimeSeconds = 600.0;
// Sent as the interval in the start reply; devicePoll does not enforce it.
constexpr int kPollIntervalSeconds = 2;
// A worker serves one connection for as long as the client keeps it alive,
// and each thread of a plug-in instance keeps one: enough for several
// instances' phrase workers, renders, sign-in and library tasks at once,
// plus slack for injected delays.
constexpr std::size_t kWorkerThreads = 128;
// Clients reuse their connections: keep them as a real service would, for
// any number of requests and for half a minute between them (three phrase
// workers taking a phrase every few seconds in turn each wait longer than
// the library's default of 5 s).
constexpr std::size_t kKeepAliveMaxRequests = 100000;
constexpr time_t kKeepAliveSeconds = 30;
// Request bodies above 64 MiB are turned away by the library before any route runs.
constexpr std::size_t kMaxBodyBytes = 64u * 1024u * 1024u;
// Upper bound, in one-millisecond steps, on how long start waits for the accept loop to come up.
constexpr int kStartupWaitMs = 5000;
// The PCM WAV header size; truncation and rate relabelling keep these bytes intact.
constexpr std::size_t kWavHeaderBytes = 44;
constexpr char kJsonType[] = "application/json";
// cpp-httplib stores the peer and local addresses as pseudo-headers; they
// are not part of what the client sent.
const std::set<std::string> kPseudoHeaders{"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};

// Casting to unsigned char before tolower keeps bytes above 127 out of undefined behaviour; header
// lookups compare names through this.
std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

void replyJson(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), kJsonType);
}

// Every error from the service, injected or not, has this shape: a JSON object with a single error
// member.
void replyError(httplib::Response& res, int status, const std::string& message) {
    replyJson(res, status, json{{"error", message}});
}

// Parses a JSON object body holding one string member, as the poll and
// refresh requests send.
bool readStringMember(const std::string& body, const char* key, std::string& out, std::string& error) {
    // Parsing without exceptions turns a syntax error into a discarded value, which is refused
    // together with any non-object body such as an array or a bare string.
    const auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        error = "body must be a JSON object";
        return false;
    }
    auto it = parsed.find(key);
    if (it == parsed.end() || !it->is_string()) {
        error = std::string("member \"") + key + "\" must be a string";
        return false;
    }
    out = it->get<std::string>();
    return true;
}

// Gives -1 for any family other than IPv4 or IPv6, a value no bound or peer port can equal, so
// such a descriptor is never matched.
int socketPort(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

// cpp-httplib offers no way to abandon a request without answering, so the
// connection's socket is found by its ports and replaced by /dev/null: the
// client sees the connection close with no reply, and the library's later
// write goes nowhere (and cannot raise SIGPIPE, since it is not a socket).
bool dropConnection(int serverPort, int clientPort) {
    // Scans every descriptor the process holds; failing to open the directory means nothing is
    // dropped, and the caller then logs it.
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return false;
    bool dropped = false;
    while (dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        // Skips standard input, output and error and the directory's own descriptor, which readdir
        // lists too; atoi gives 0 for the . and .. entries, so they fall under the same check.
        if (fd <= 2 || fd == dirfd(dir))
            continue;
        sockaddr_storage local{}, peer{};
        socklen_t localSize = sizeof(local), peerSize = sizeof(peer);
        // Both calls fail for anything that is not a connected socket, such as files, pipes and
        // the listening socket, which are then skipped.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0)
            continue;
        // Only ports are compared: the service's bound port on the local side and the request's
        // remote port on the peer side pick out the accepted connection.
        if (socketPort(local) != serverPort || socketPort(peer) != clientPort)
            continue;
        const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (devNull < 0)
            break;
        // dup2 closes the socket and puts /dev/null under the same number, so the library's later
        // use of that descriptor still refers to an open file; the first match ends the scan.
        dropped = dup2(devNull, fd) >= 0;
        close(devNull);
        break;
    }
    closedir(dir);
    return dropped;
}

// A client that hangs up mid-reply must not take the whole process down.
void ignoreSigpipeUnlessHandled() {
    // Only a default disposition is replaced, so a SIGPIPE handler installed by the program
    // embedding the service stays in place.
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
        std::signal(SIGPIPE, SIG_IGN);
}

std::string htmlPage(const std::string& title, const std::string& content) {
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title +
           "</title><style>body{font-family:sans-serif;background:#15131a;color:#eee;"
           "display:flex;justify-content:center;margin-top:10vh}main{max-width:28em}"
           "button{font-size:1.2em;padding:.5em 2em}</style></head><body><main>" +
           content + "</main></body></html>";
}

// cpp-httplib listens with a backlog of 5; a burst of parallel connects
// beyond that waits a whole SYN retry (a second). Re-listening on the bound
// socket raises the backlog.
class HttpServer : public httplib::Server {
public:
    // svr_sock_ is the library's listening socket; calling listen on it again only raises its
    // queue length to the system maximum.
    void widenBacklog() { ::listen(svr_sock_, SOMAXCONN); }
};

// One sign-in's state: approved is set at start by auto-approval or later by the verify page, and
// consumed is set once tokens are issued for it, after which polls get 410.
struct DeviceCode {
    std::string userCode;
    Clock::time_point created;
    bool approved = false;
    bool consumed = false;
};

// Counts down from the fault's times; the entry leaves its queue when it reaches zero.
struct QueuedFault {
    Fault fault;
    int remaining;
};

}  // namespace

std::vector<Instrument> defaultInstruments() {
    return {
        {"nylon-guitar", "Nylon Guitar", "Warm classical guitar, fingerpicked."},
        {"felt-piano", "Felt Piano", "Upright piano with felt-dampened hammers."},
        {"cello-ensemble", "Cello Ensemble", "Bowed cello section, legato."},
    };
}

// Returns the first match in the stored list, so with repeated headers of one name the earliest
// stored value wins; an absent header and an empty one both give an empty string, which hasHeader
// tells apart.
std::string LoggedRequest::header(const std::string& name) const {
    const std::string wanted = lowerCase(name);
    for (const auto& [key, value] : headers)
        if (lowerCase(key) == wanted)
            return value;
    return {};
}

bool LoggedRequest::hasHeader(const std::string& name) const {
    const std::string wanted = lowerCase(name);
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return lowerCase(h.first) == wanted; });
}

struct RenderService::Impl {
    // autoApprove is copied out of the options so that setAutoApprove can change it under the
    // mutex while options stays as given.
    explicit Impl(Options opts) : options(std::move(opts)), autoApprove(options.autoApprove) {}

    Options options;
    std::unique_ptr<HttpServer> server;
    std::thread serverThread;
    int boundPort = -1;
    // Atomic because isRunning reads it from the caller's thread without taking any lock.
    std::atomic<bool> running{false};

    // Lets injected delays and render latency end early when stopping.
    std::mutex stopMutex;
    std::condition_variable stopSignal;
    // Guarded by stopMutex rather than mutex, so a handler sleeping on it never holds the lock the
    // other routes need.
    bool stopping = false;

    mutable std::mutex mutex;  // guards everything below
    std::random_device randomSource;
    std::map<std::string, DeviceCode> deviceCodes;
    std::map<std::string, Clock::time_point> accessTokens;  // token -> expiry
    std::set<std::string> refreshTokens;
    bool autoApprove;
    std::optional<Clock::time_point> warmingSince;
    std::deque<LoggedRequest> log;
    // Together with log.size() this gives the number of the oldest entry still held:
    // requestsLogged minus the size.
    std::uint64_t requestsLogged = 0;  // ever, including entries dropped or cleared
    // Keyed by the path without its query, so a fault on a route hits whatever query string is
    // sent.
    std::map<std::string, std::deque<QueuedFault>> faults;

    // --- helpers under the lock ------------------------------------------

    std::string randomHexLocked(int bytes) {
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        // Draws one 32-bit word per four bytes and spends it from its low byte up, using only part
        // of the last word when the count is not a multiple of four: 20 bytes take five words and
        // give 40 digits.
        for (int i = 0; i < bytes; i += 4) {
            uint32_t word = randomSource();
            for (int b = 0; b < 4 && i + b < bytes; ++b, word >>= 8) {
                // High nibble first, so each byte gives two digits.
                out.push_back(digits[(word >> 4) & 0xF]);
                out.push_back(digits[word & 0xF]);
            }
        }
        return out;
    }

    std::string userCodeLocked() {
        // sizeof counts the terminating NUL, which must never be drawn.
        constexpr std::size_t alphabetSize = sizeof(kUserCodeAlphabet) - 1;
        std::uniform_int_distribution<std::size_t> pick(0, alphabetSize - 1);
        std::string code;
        for (int i = 0; i < kUserCodeLength; ++i) {
            // The hyphen goes in before the fifth character, splitting the code into two halves of
            // four.
            if (i == kUserCodeLength / 2)
                code.push_back('-');
            code.push_back(kUserCodeAlphabet[pick(randomSource)]);
        }
        return code;
    }

    TokenPair issuePairLocked() {
        TokenPair pair{randomHexLocked(kTokenBytes), randomHexLocked(kTokenBytes)};
        // A fractional lifetime in seconds is converted to the clock's own ticks; 3600 gives an
        // expiry one hour from now.
        const auto lifetime = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(options.accessTokenLifetimeSeconds));
        // Access and refresh tokens are kept apart: expiring access tokens leaves refresh tokens
        // usable, and issuing a new pair does not remove any earlier access token.
        accessTokens[pair.accessToken] = Clock::now() + lifetime;
        refreshTokens.insert(pair.refreshToken);
        return pair;
    }

    bool tokenValidLocked(const std::string& token) const {
        auto it = accessTokens.find(token);
        // An access token is valid strictly before its expiry instant; an unknown one is never
        // valid.
        return it != accessTokens.end() && Clock::now() < it->second;
    }

    // With a cold start set, the engine is ready only once a warm-up or render has started the
    // clock and that many seconds have passed: with 2.0, a render one second after the first
    // warm-up gets 503, and one at 2.5 s goes through.
    bool engineReadyLocked() const {
        if (options.coldStartSeconds <= 0.0)
            return true;
        if (!warmingSince)
            return false;
        const std::chrono::duration<double> warmed = Clock::now() - *warmingSince;
        return warmed.count() >= options.coldStartSeconds;
    }

    // Only the first call sets the time, so later warm-ups never restart the clock.
    void startWarmingLocked() {
        if (!warmingSince)
            warmingSince = Clock::now();
    }

    bool instrumentKnownLocked(const std::string& slug) const {
        return std::any_of(options.instruments.begin(), options.instruments.end(),
                           [&](const Instrument& i) { return i.slug == slug; });
    }

    // --- request plumbing ------------------------------------------------

    // Returns the request's number, by which its status is filled in later.
    std::uint64_t logRequest(const httplib::Request& req) {
        // The entry is built before taking the lock, so copying headers and body does not hold up
        // other requests.
        LoggedRequest entry;
        entry.method = req.method;
        entry.path = req.path;
        entry.target = req.target;
        for (const auto& [name, value] : req.headers)
            if (kPseudoHeaders.count(name) == 0)
                entry.headers.emplace_back(name, value);
        entry.body = req.body;
        // This address:port string is the connection key that connectionsUsed counts.
        entry.connection = req.remote_addr + ":" + std::to_string(req.remote_port);
        entry.arrived = Clock::now();
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back(std::move(entry));
        // Trimming from the front keeps the newest entries; dropped ones still count in
        // requestsLogged.
        while (log.size() > options.logCapacity)
            log.pop_front();
        // Post-increment, so the first request ever logged is number 0.
        return requestsLogged++;
    }

    void logStatus(std::uint64_t number, int status) {
        std::lock_guard<std::mutex> lock(mutex);
        // Example: with 12 logged ever and 10 kept, number 2 sits at index 0 and request 5 at
        // index 3. After clearLog the log is empty, oldest equals requestsLogged, and every
        // earlier number is skipped.
        const std::uint64_t oldest = requestsLogged - log.size();
        if (number >= oldest) {  // still in the log: not dropped or cleared since
            auto& entry = log[static_cast<std::size_t>(number - oldest)];
            entry.status = status;
            entry.answered = Clock::now();
        }
    }

    // Each call uses up one application of the front fault: with times 2 the next two requests to
    // the path get it, and the third sees the fault queued after it, if any.
    std::optional<Fault> takeFault(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = faults.find(path);
        if (it == faults.end() || it->second.empty())
            return std::nullopt;
        QueuedFault& next = it->second.front();
        const Fault fault = next.fault;
        if (--next.remaining <= 0)
            it->second.pop_front();
        return fault;
    }

    void sleepUnlessStopping(double ms) {
        if (ms <= 0.0)
            return;
        std::unique_lock<std::mutex> lock(stopMutex);
        // Returns at the deadline or as soon as stop sets stopping and notifies, whichever comes
        // first; the predicate also catches a stop that happened before the wait began.
        stopSignal.wait_for(lock, std::chrono::duration<double, std::milli>(ms), [this] { return stopping; });
    }

    void spoilBody(const Fault& fault, httplib::Response& res) {
        const FaultKind kind = fault.kind;
        // A route's own error, such as 401 or a warming 503, passes through unchanged, while a
        // status still unset counts as success and is relabelled.
        if (kind == FaultKind::OtherRate && res.status > 0 && res.status != 200)
            return;  // only a rendered WAV is relabelled
        // Every other spoiling kind answers 200, whatever status the route set.
        res.status = 200;
        if (kind == FaultKind::TruncatedWav) {
            std::string body = res.body;
            const bool isWav = body.size() > kWavHeaderBytes && body.compare(0, 4, "RIFF") == 0;
            // A body starting with RIFF and longer than the header keeps all 44 header bytes and
            // half of the rest, so 1044 bytes become 544; any other body is just halved, so 100
            // bytes become 50.
            body.resize(isWav ? kWavHeaderBytes + (body.size() - kWavHeaderBytes) / 2 : body.size() / 2);
            const std::string type = res.get_header_value("Content-Type");
            // The route's content type is kept, and a body without one goes out as octet-stream.
            res.set_content(body, type.empty() ? "application/octet-stream" : type.c_str());
        } else if (kind == FaultKind::CutOff) {
            // The reply's whole length goes out in its headers; the provider
            // sends half the body, stalls for the fault's delay, then gives
            // up, which closes the connection.
            auto whole = std::make_shared<std::string>(std::move(res.body));
            const std::string type = res.get_header_value("Content-Type");
            res.body.clear();
            // Removed because set_content_provider sets the type again along with the length, so
            // it is not sent twice.
            res.headers.erase("Content-Type");
            const int stallMs = fault.delayMs;
            res.set_content_provider(
                whole->size(), type.empty() ? "application/octet-stream" : type,
                [this, whole, stallMs](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    // Returning false tells the library the provider failed, which ends the reply
                    // short of the length its headers announced and closes the connection.
                    const std::size_t half = whole->size() / 2;
                    if (offset < half)
                        sink.write(whole->data() + offset, half - offset);
                    sleepUnlessStopping(stallMs);
                    return false;
                });
        } else if (kind == FaultKind::NotWav) {
            res.set_content("<html><body>Bad gateway</body></html>", "text/html");
        } else if (kind == FaultKind::MalformedJson) {
            res.set_content("{\"access_token\": \"unterminated", kJsonType);
        } else if (kind == FaultKind::OtherRate && res.body.size() > kWavHeaderBytes) {
            // Rate at 24, byte rate at 28 (16-bit mono): the samples stay.
            const auto rate = static_cast<std::uint32_t>(fault.status);
            for (int i = 0; i < 4; ++i) {
                res.body[static_cast<std::size_t>(24 + i)] = static_cast<char>((rate >> (8 * i)) & 0xff);
                res.body[static_cast<std::size_t>(28 + i)] = static_cast<char>(((rate * 2) >> (8 * i)) & 0xff);
            }
        }
    }

    // Every bound route passes through here, so each request is logged before its fault or handler
    // runs and has its status recorded afterwards.
    void serve(const httplib::Request& req, httplib::Response& res, const Route& route) {
        const std::uint64_t number = logRequest(req);
        if (answer(req, res, route))
            // The library turns a status left unset into 200 when it replies.
            logStatus(number, res.status < 0 ? 200 : res.status);
    }

    // False when the connection was dropped without an answer.
    bool answer(const httplib::Request& req, httplib::Response& res, const Route& route) {
        // Taken before the route runs, so a fault is used up even by a request the route would
        // have refused anyway.
        const std::optional<Fault> fault = takeFault(req.path);
        if (fault) {
            switch (fault->kind) {
            case FaultKind::Status:
                replyError(res, fault->status, "injected fault");
                return true;
            case FaultKind::FixedReply:
                res.status = fault->status;
                res.set_content(fault->body, kJsonType);
                return true;
            // Returning false leaves the logged status at 0, which marks a connection dropped
            // without an answer.
            case FaultKind::Drop:
                if (!dropConnection(boundPort, req.remote_port))
                    std::fprintf(stderr, "marlune-service: could not drop connection for %s\n", req.path.c_str());
                return false;
            case FaultKind::Delay:
                // After the delay the route runs and its reply is kept as it is.
                sleepUnlessStopping(fault->delayMs);
                break;
            default:
                break;
            }
        }
        // For the spoiling kinds the route runs first, so the spoiled reply is built from its real
        // result.
        route(req, res);
        if (fault && fault->kind != FaultKind::Delay)
            spoilBody(*fault, res);
        return true;
    }

    // --- routes ----------------------------------------------------------

    bool authorised(const httplib::Request& req) {
        static const std::string prefix = "Bearer ";
        const std::string header = req.get_header_value("Authorization");
        // A header shorter than the prefix or with another scheme compares unequal and is refused;
        // the token is everything after the single space.
        if (header.compare(0, prefix.size(), prefix) != 0)
            return false;
        std::lock_guard<std::mutex> lock(mutex);
        return tokenValidLocked(header.substr(prefix.size()));
    }

    static json tokenReply(const TokenPair& pair, double lifetimeSeconds) {
        return json{{"access_token", pair.accessToken},
                    {"refresh_token", pair.refreshToken},
                    {"token_type", "Bearer"},
                    {"expires_in", lifetimeSeconds}};
    }

    // A device code is created already approved when auto-approval is on at that moment; the lock
    // is released before the reply, since baseUrl needs no lock.
    void deviceStart(const httplib::Request&, httplib::Response& res) {
        std::string code, userCode;
        {
            std::lock_guard<std::mutex> lock(mutex);
            code = randomHexLocked(kDeviceCodeBytes);
            userCode = userCodeLocked();
            deviceCodes[code] = DeviceCode{userCode, Clock::now(), autoApprove, false};
        }
        // The verify URL carries the device code itself, not the user code, so that the page can
        // look the code up.
        replyJson(res, 200,
                  json{{"device_code", code},
                       {"user_code", userCode},
                       {"verify_url", baseUrl() + "/verify?code=" + code},
                       {"expires_in", kDeviceCodeLifetimeSeconds},
                       {"interval", kPollIntervalSeconds}});
    }

    void devicePoll(const httplib::Request& req, httplib::Response& res) {
        std::string code, error;
        if (!readStringMember(req.body, "device_code", code, error))
            return replyError(res, 400, error);
        // Checks run in this order: body, known code, already used, expired, approved. Only a code
        // that passes them all is consumed and gets tokens.
        std::lock_guard<std::mutex> lock(mutex);
        auto it = deviceCodes.find(code);
        if (it == deviceCodes.end())
            return replyError(res, 400, "unknown device_code");
        DeviceCode& device = it->second;
        if (device.consumed)
            return replyError(res, 410, "device_code already used");
        const std::chrono::duration<double> age = Clock::now() - device.created;
        if (age.count() > kDeviceCodeLifetimeSeconds)
            return replyError(res, 410, "device_code expired");
        // Auto-approval is read again at poll time, so turning it on also lets codes that were
        // still pending through.
        if (!device.approved && !autoApprove)
            return replyJson(res, 202, json{{"status", "authorization_pending"}});
        // Marked consumed under the same lock as the token issue, so a second poll with this code
        // gets 410 rather than another pair.
        device.consumed = true;
        replyJson(res, 200, tokenReply(issuePairLocked(), options.accessTokenLifetimeSeconds));
    }

    void refresh(const httplib::Request& req, httplib::Response& res) {
        std::string token, error;
        if (!readStringMember(req.body, "refresh_token", token, error))
            return replyError(res, 400, error);
        std::lock_guard<std::mutex> lock(mutex);
        // Rotation: a refresh token is good for exactly one exchange.
        if (refreshTokens.erase(token) == 0)
            return replyError(res, 401, "invalid refresh_token");
        // The access token issued alongside the old refresh token stays valid until its own
        // expiry.
        replyJson(res, 200, tokenReply(issuePairLocked(), options.accessTokenLifetimeSeconds));
    }

    void verifyPage(const httplib::Request& req, httplib::Response& res) {
        // A missing code parameter comes back as the empty string, which no device code equals, so
        // the page then answers 404.
        const std::string code = req.get_param_value("code");
        std::string userCode;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = deviceCodes.find(code);
            if (it != deviceCodes.end())
                userCode = it->second.userCode;
        }
        // Only an unknown code gives 404 here; age and use are judged by approveCode and
        // devicePoll.
        if (userCode.empty()) {
            res.status = 404;
            res.set_content(htmlPage("Marlune sign-in", "<h1>Unknown or expired sign-in code</h1>"), "text/html");
            return;
        }
        res.set_content(htmlPage("Marlune sign-in",
                                 "<h1>Sign in to Marlune</h1><p>Confirm that this code matches the one in "
                                 "Marlune Orvane:</p><p><strong>" + userCode + "</strong></p>"
                                 "<form method=\"post\" action=\"/verify/approve\">"
                                 "<input type=\"hidden\" name=\"code\" value=\"" + code + "\">"
                                 "<button type=\"submit\">Approve</button></form>"
                                 "<p><small>Local render service: no Google account is involved.</small></p>"),
                        "text/html");
    }

    void verifyApprove(const httplib::Request& req, httplib::Response& res) {
        // The browser form posts form-encoded fields, which the library parses into params; a
        // client posting JSON has its code read from the body instead.
        std::string code = req.get_param_value("code");
        if (code.empty()) {
            std::string error;
            // A failed read leaves code empty, so approveCode finds no entry and the page answers
            // 404.
            readStringMember(req.body, "code", code, error);
        }
        if (!approveCode(code)) {
            res.status = 404;
            res.set_content(htmlPage("Marlune sign-in", "<h1>Unknown or expired sign-in code</h1>"), "text/html");
            return;
        }
        res.set_content(htmlPage("Marlune sign-in",
                                 "<h1>Signed in</h1><p>You can close this window and return to Marlune Orvane.</p>"),
                        "text/html");
    }

    bool approveCode(const std::string& code) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = deviceCodes.find(code);
        // A consumed code cannot be approved again, while approving an unconsumed one twice just
        // sets the flag again and returns true.
        if (it == deviceCodes.end() || it->second.consumed)
            return false;
        it->second.approved = true;
        return true;
    }

    void me(const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req))
            return replyError(res, 401, "invalid or expired access token");
        replyJson(res, 200, json{{"email", options.email}});
    }

    void pmis(const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req))
            return replyError(res, 401, "invalid or expired access token");
        // An empty instrument list still gives a pmis member holding an empty array.
        json list = json::array();
        for (const Instrument& i : options.instruments)
            list.push_back(json{{"slug", i.slug}, {"name", i.name}, {"description", i.description}});
        replyJson(res, 200, json{{"pmis", list}});
    }

    void warmup(const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req))
            return replyError(res, 401, "invalid or expired access token");
        std::lock_guard<std::mutex> lock(mutex);
        // The clock starts on the first authorised warm-up; the reply is 202 with warming until
        // the cold start has passed, then 200 with ready.
        startWarmingLocked();
        if (engineReadyLocked())
            replyJson(res, 200, json{{"status", "ready"}});
        else
            replyJson(res, 202, json{{"status", "warming"}});
    }

    void warmupStatus(const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req))
            return replyError(res, 401, "invalid or expired access token");
        std::lock_guard<std::mutex> lock(mutex);
        // Reports readiness without starting the clock, so polling this route alone never warms
        // the engine.
        replyJson(res, 200, json{{"ready", engineReadyLocked()}});
    }

    void render(const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req))
            return replyError(res, 401, "invalid or expired access token");
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Warming starts as soon as an authorised render arrives, before its body is checked,
            // so even a malformed render request starts the clock.
            startWarmingLocked();
        }
        RenderPlan plan;
        std::string error;
        if (!parseBody(req.body, BodyKind::Render, plan, error))
            return replyError(res, 400, error);
        {
            std::lock_guard<std::mutex> lock(mutex);
            // An empty pmi is accepted and left to the renderer, but a named one must be in the
            // configured list.
            if (!plan.pmi.empty() && !instrumentKnownLocked(plan.pmi))
                return replyError(res, 400, "unknown pmi \"" + plan.pmi + "\"");
            if (!engineReadyLocked())
                return replyError(res, 503, "engine is warming up");
        }
        const std::vector<float> samples = renderSamples(plan);
        const double audioSeconds = static_cast<double>(samples.size()) / plan.outSr;
        // The wait is the fixed part plus the factor times the audio length: with 50 ms and factor
        // 0.5, two seconds of audio wait 1050 ms. Stopping cuts the wait short.
        sleepUnlessStopping(options.renderLatencyMs + options.renderLatencyFactor * audioSeconds * 1000.0);
        res.status = 200;
        res.set_content(encodeWav16Mono(samples, plan.outSr), "audio/wav");
    }

    // Curves need no Authorization header and do not depend on warming.
    void curves(const httplib::Request& req, httplib::Response& res) {
        RenderPlan plan;
        std::string error;
        if (!parseBody(req.body, BodyKind::Curves, plan, error))
            return replyError(res, 400, error);
        res.status = 200;
        res.set_content(curvesToJson(computeCurves(plan)), kJsonType);
    }

    static void notFound(const httplib::Request& req, httplib::Response& res) {
        replyError(res, 404, "no route for " + req.method + " " + req.path);
    }

    // --- server lifecycle ------------------------------------------------

    std::string baseUrl() const { return "http://" + options.host + ":" + std::to_string(boundPort); }

    // Turns a member handler into a Route that goes through serve, so every registered path is
    // logged and open to faults.
    Route bind(void (Impl::*handler)(const httplib::Request&, httplib::Response&)) {
        return [this, handler](const httplib::Request& req, httplib::Response& res) {
            serve(req, res, [this, handler](const httplib::Request& q, httplib::Response& r) { (this->*handler)(q, r); });
        };
    }

    void registerRoutes(httplib::Server& s) {
        s.Post("/v1/auth/device/start", bind(&Impl::deviceStart));
        s.Post("/v1/auth/device/poll", bind(&Impl::devicePoll));
        s.Post("/v1/auth/refresh", bind(&Impl::refresh));
        s.Get("/verify", bind(&Impl::verifyPage));
        s.Post("/verify/approve", bind(&Impl::verifyApprove));
        s.Get("/v1/me", bind(&Impl::me));
        s.Get("/v1/pmis", bind(&Impl::pmis));
        s.Post("/v1/renders/warmup", bind(&Impl::warmup));
        s.Get("/v1/renders/warmup-status", bind(&Impl::warmupStatus));
        s.Post("/v1/renders", bind(&Impl::render));
        s.Post("/api/curves", bind(&Impl::curves));

        // Unknown paths are also logged and can take faults, through the static handler that
        // answers 404 with JSON.
        const Route unknown = [this](const httplib::Request& req, httplib::Response& res) {
            serve(req, res, &Impl::notFound);
        };
        // The library tries handlers in registration order, so these catch-alls only take paths
        // that none of the routes above matched.
        s.Get(".*", unknown);
        s.Post(".*", unknown);
        s.Put(".*", unknown);
        s.Patch(".*", unknown);
        s.Delete(".*", unknown);
        // Error statuses left with no body, such as ones the library sets itself, get a JSON
        // error, while a body a route already set is kept.
        s.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
            if (res.body.empty())
                replyError(res, res.status, "no route for " + req.method + " " + req.path);
        });
    }

    bool start() {
        // Calling start while running does nothing and reports success.
        if (running)
            return true;
        ignoreSigpipeUnlessHandled();
        {
            std::lock_guard<std::mutex> lock(stopMutex);
            // Cleared so that after a stop and a restart, sleeps do not end at once.
            stopping = false;
        }
        server = std::make_unique<HttpServer>();
        // The library calls this factory to build the pool of workers that serve accepted
        // connections.
        server->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
        server->set_payload_max_length(kMaxBodyBytes);
        server->set_keep_alive_max_count(kKeepAliveMaxRequests);
        server->set_keep_alive_timeout(kKeepAliveSeconds);
        // Headers and body go out in separate writes; without this, Nagle
        // and delayed ACKs add about 40 ms to every small reply.
        server->set_tcp_nodelay(true);
        // The library's default SO_REUSEPORT would let a second service share
        // a busy port and take half its requests; SO_REUSEADDR alone still
        // allows a quick restart on the same port.
        server->set_socket_options([](socket_t sock) {
            int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        });
        registerRoutes(*server);

        // bind_to_any_port returns the chosen port or -1, and a fixed port is recorded as -1 when
        // binding to it fails.
        if (options.port == 0)
            boundPort = server->bind_to_any_port(options.host);
        else
            boundPort = server->bind_to_port(options.host, options.port) ? options.port : -1;
        if (boundPort < 0) {
            server.reset();
            return false;
        }
        server->widenBacklog();
        // The thread gets the raw server pointer; the server outlives the thread because stop
        // joins it before resetting.
        serverThread = std::thread([s = server.get()] { s->listen_after_bind(); });
        // The socket already listens after binding; waiting for the accept
        // loop as well means the first request is served at once.
        for (int waited = 0; !server->is_running() && waited < kStartupWaitMs; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        running = server->is_running();
        // Cleans up the thread and the server when the accept loop never came up within the wait.
        if (!running)
            stop();
        return running;
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(stopMutex);
            // Set under the stop mutex before notifying, so a handler about to wait sees it
            // through the predicate and none waits out its full delay.
            stopping = true;
        }
        stopSignal.notify_all();
        // server->stop ends the accept loop, which lets listen_after_bind return so the join can
        // finish; with no server, as after a second call, only the flags change.
        if (server)
            server->stop();
        if (serverThread.joinable())
            serverThread.join();
        server.reset();
        running = false;
    }
};

RenderService::RenderService() : RenderService(Options{}) {}

RenderService::RenderService(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Stops before the Impl is destroyed, so the join ends the server thread before Impl goes away.
RenderService::~RenderService() { stop(); }

bool RenderService::start() { return impl_->start(); }

void RenderService::stop() { impl_->stop(); }

bool RenderService::isRunning() const { return impl_->running; }

// -1 before a successful start or after a failed bind; the last bound port is still returned after
// stop.
int RenderService::port() const { return impl_->boundPort; }

std::string RenderService::baseUrl() const { return impl_->baseUrl(); }

const RenderService::Options& RenderService::options() const { return impl_->options; }

bool RenderService::approve(const std::string& deviceCode) { return impl_->approveCode(deviceCode); }

void RenderService::setAutoApprove(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->autoApprove = on;
}

// Only access tokens are cleared and every refresh token still works, so a client must refresh to
// continue.
void RenderService::expireAllAccessTokens() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->accessTokens.clear();
}

// Goes into the same maps as tokens from the device flow, so the routes treat both alike.
TokenPair RenderService::issueTokens() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->issuePairLocked();
}

bool RenderService::isAccessTokenValid(const std::string& token) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->tokenValidLocked(token);
}

bool RenderService::engineReady() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->engineReadyLocked();
}

std::vector<LoggedRequest> RenderService::requestLog() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // A copy, so the caller can read it while requests keep being logged.
    return {impl_->log.begin(), impl_->log.end()};
}

std::vector<LoggedRequest> RenderService::requestsTo(const std::string& path) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<LoggedRequest> matching;
    // Matches the path, without its query, exactly.
    for (const LoggedRequest& entry : impl_->log)
        if (entry.path == path)
            matching.push_back(entry);
    return matching;
}

void RenderService::clearLog() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // requestsLogged is not reset, so statuses of requests still in flight are not written into
    // newer entries.
    impl_->log.clear();
}

std::size_t RenderService::connectionsUsed(const std::string& path) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::set<std::string> connections;
    // Counts distinct address:port strings, so a port the client reuses later for a new connection
    // counts once.
    for (const LoggedRequest& entry : impl_->log)
        if (path.empty() || entry.path == path)
            connections.insert(entry.connection);
    return connections.size();
}

void RenderService::injectFault(const std::string& path, const Fault& fault) {
    // A fault for zero or fewer requests is dropped rather than queued.
    if (fault.times <= 0)
        return;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults[path].push_back({fault, fault.times});
}

// These wrappers fill Fault as kind, status, delay, times, body; for answerAtRate the status field
// carries the sample rate.
void RenderService::failWithStatus(const std::string& path, int status, int times) {
    injectFault(path, Fault{FaultKind::Status, status, 0, times, {}});
}

void RenderService::delayReplies(const std::string& path, int delayMs, int times) {
    injectFault(path, Fault{FaultKind::Delay, 0, delayMs, times, {}});
}

void RenderService::dropConnections(const std::string& path, int times) {
    injectFault(path, Fault{FaultKind::Drop, 0, 0, times, {}});
}

void RenderService::sendTruncatedWav(const std::string& path, int times) {
    injectFault(path, Fault{FaultKind::TruncatedWav, 200, 0, times, {}});
}

void RenderService::cutOffReplies(const std::string& path, int times, int stallMs) {
    injectFault(path, Fault{FaultKind::CutOff, 200, stallMs, times, {}});
}

void RenderService::sendNonWav(const std::string& path, int times) {
    injectFault(path, Fault{FaultKind::NotWav, 200, 0, times, {}});
}

void RenderService::answerAtRate(const std::string& path, int sampleRate, int times) {
    injectFault(path, Fault{FaultKind::OtherRate, sampleRate, 0, times, {}});
}

void RenderService::sendMalformedJson(const std::string& path, int times) {
    injectFault(path, Fault{FaultKind::MalformedJson, 200, 0, times, {}});
}

void RenderService::replyWith(const std::string& path, int status, const std::string& body, int times) {
    injectFault(path, Fault{FaultKind::FixedReply, status, 0, times, body});
}

void RenderService::clearFaults() {
    // Discards every queued fault, including one only partly used.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults.clear();
}

}  // namespace marlune::service
