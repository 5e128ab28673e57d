// marlune-service: serves the local render service until SIGINT or SIGTERM.
#include "MarluneService.h"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>

namespace {

// Used when --port is absent; printUsage shows the same value, so the help text and the default
// always agree.
constexpr int kDefaultPort = 8787;

void printUsage() {
    std::printf(
        "usage: marlune-service [options]\n"
        "  --port N              port to listen on (default %d, 0 picks a free one)\n"
        "  --host ADDRESS        address to bind (default 127.0.0.1)\n"
        "  --auto-approve        approve every sign-in at once (headless use)\n"
        "  --token-lifetime S    access-token lifetime in seconds (default 3600)\n"
        "  --cold-start S        seconds the engine takes to warm up (default 0)\n"
        "  --latency-ms MS       fixed extra render latency (default 0)\n"
        "  --latency-factor F    extra render latency per second of audio (default 0)\n",
        kDefaultPort);
}

// Numbers on the command line always use a decimal point, whatever the locale.
bool parseNumber(const char* text, double& out) {
    // from_chars takes no leading whitespace or '+', so "+5" and " 5" are rejected, as is "12x":
    // the parse stops before `end`, so the end check fails.
    const char* end = text + std::strlen(text);
    const auto parsed = std::from_chars(text, end, out);
    // The text must be consumed whole and be non-empty; an empty argument leaves `ptr` equal to
    // `text` and is refused.
    return parsed.ec == std::errc() && parsed.ptr == end && parsed.ptr != text;
}

// Returns false (after printing why) when the command line is not usable.
bool parseArguments(int argc, char** argv, marlune::service::RenderService::Options& options) {
    // Only the port is reset here; every other option keeps the Options default unless a flag
    // below overrides it.
    options.port = kDefaultPort;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        double number = 0.0;
        // Consumes the next argument even when it turns out invalid, and refuses negative values
        // for every numeric option alike.
        auto numericValue = [&](double& target) {
            if (!hasValue || !parseNumber(argv[++i], number) || number < 0.0) {
                std::fprintf(stderr, "marlune-service: %s needs a non-negative number\n", arg.c_str());
                return false;
            }
            target = number;
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            printUsage();
            // Exits at once, so arguments after --help are never checked.
            std::exit(0);
        } else if (arg == "--auto-approve") {
            options.autoApprove = true;
        } else if (arg == "--host") {
            if (!hasValue) {
                std::fprintf(stderr, "marlune-service: --host needs an address\n");
                return false;
            }
            options.host = argv[++i];
        } else if (arg == "--port") {
            double port = 0.0;
            // Accepts 0 to 65535; a fractional value is truncated toward zero by the cast below.
            if (!numericValue(port) || port > 65535.0)
                return false;
            options.port = static_cast<int>(port);
        } else if (arg == "--token-lifetime") {
            if (!numericValue(options.accessTokenLifetimeSeconds))
                return false;
        } else if (arg == "--cold-start") {
            if (!numericValue(options.coldStartSeconds))
                return false;
        } else if (arg == "--latency-ms") {
            if (!numericValue(options.renderLatencyMs))
                return false;
        } else if (arg == "--latency-factor") {
            if (!numericValue(options.renderLatencyFactor))
                return false;
        } else {
            std::fprintf(stderr, "marlune-service: unknown option %s\n", arg.c_str());
            printUsage();
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    marlune::service::RenderService::Options options;
    // Exit code 2 means an unusable command line; 1 below means the service could not start.
    if (!parseArguments(argc, argv, options))
        return 2;

    // Block the stop signals before any server thread exists, so that they
    // all inherit the mask and only sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Constructed only after the mask is in place, so the threads that start() creates inherit it.
    marlune::service::RenderService service(options);
    if (!service.start()) {
        std::fprintf(stderr, "marlune-service: could not listen on %s:%d\n", options.host.c_str(), options.port);
        return 1;
    }
    std::printf("Marlune local render service listening on %s\n", service.baseUrl().c_str());
    std::printf("Point the plug-in at it with MARLUNE_ORVANE_API=%s\n", service.baseUrl().c_str());
    // stdout is fully buffered when piped, so the flush lets a process reading the pipe see the
    // address straight away.
    std::fflush(stdout);

    int received = 0;
    // Blocks the main thread until SIGINT or SIGTERM arrives; the signal's number lands in
    // `received`.
    sigwait(&stopSignals, &received);
    std::printf("Stopping (%s).\n", received == SIGINT ? "SIGINT" : "SIGTERM");
    // The service is stopped explicitly before it is destroyed when main returns.
    service.stop();
    return 0;
}
