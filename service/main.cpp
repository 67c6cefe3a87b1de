// melodeck-service: the local music service for demos and manual runs.

#include "catalog.h"
#include "localservice.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The defaults quoted here are plain text. Port and codes are set at the top of main and the cache
// folder in defaultCacheDir, while host and days ahead keep whatever ServiceConfig starts with, so
// a changed default has to be changed here too.
const char *const Usage = R"(Usage: melodeck-service [options]

Serves the player's API on one address until interrupted (Ctrl+C or SIGTERM).

Options:
  --host HOST         address to listen on (default 127.0.0.1)
  --port PORT         port to listen on; 0 picks a free one (default 8080)
  --codes C1,C2,...   activation codes of 12 digits (default 111122223333)
  --songs DIR         serve the *.mp3 files of DIR; without it, tone songs are generated
  --cache DIR         where generated songs are kept between runs
                      (default $XDG_CACHE_HOME/melodeck-service or ~/.cache/melodeck-service)
  --days-ahead N      days after today that have a schedule (default 2)
  --tls-cert FILE     PEM certificate: serve https (needs --tls-key)
  --tls-key FILE      PEM private key of the certificate
  --help              show this text
)";

// Drops empty parts, so a stray separator does no harm: "a,,b," gives a and b. Text of separators
// alone gives an empty list.
std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);) {
        if (!part.empty())
            parts.push_back(part);
    }
    return parts;
}

// A variable that is set but empty counts as unset. Without either variable the songs go to the
// system's temporary directory.
std::filesystem::path defaultCacheDir() {
    if (const char *xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg)
        return std::filesystem::path(xdg) / "melodeck-service";
    if (const char *home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".cache" / "melodeck-service";
    return std::filesystem::temp_directory_path() / "melodeck-service";
}

} // namespace

// Exit status: 0 after the help text or a stop by signal, 2 for a bad command line, 1 when
// preparing the songs or running the service throws.
int main(int argc, char **argv) {
    localservice::ServiceConfig config;
    config.port = 8080;
    config.activationCodes = {"111122223333"};
    std::filesystem::path songsDir;
    std::filesystem::path cacheDir = defaultCacheDir();

    const std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << Usage;
            return 0;
        }
        // Every option except help takes a value, so a last argument standing alone is an error
        // whether or not its name is known.
        if (i + 1 >= args.size()) {
            std::cerr << "melodeck-service: unknown option or missing value: " << arg << "\n"
                      << Usage;
            return 2;
        }
        // The increment consumes the value, and the loop's own increment then reaches the next
        // option. A value is taken as it stands: in "--host --port 80" the host becomes "--port",
        // and "80" is then reported as lacking a value.
        const std::string &value = args[++i];
        // std::stoi throws on text that does not start with a number and on values out of int's
        // range. Both end in the same message as an unknown option.
        try {
            if (arg == "--host")
                config.host = value;
            else if (arg == "--port")
                config.port = std::stoi(value);
            else if (arg == "--codes")
                config.activationCodes = split(value, ',');
            else if (arg == "--songs")
                songsDir = value;
            else if (arg == "--cache")
                cacheDir = value;
            else if (arg == "--days-ahead")
                config.daysAhead = std::stoi(value);
            else if (arg == "--tls-cert")
                config.tlsCertPath = value;
            else if (arg == "--tls-key")
                config.tlsKeyPath = value;
            else
                throw std::invalid_argument("unknown option");
        } catch (const std::exception &) {
            std::cerr << "melodeck-service: bad option " << arg << " " << value << "\n" << Usage;
            return 2;
        }
    }
    // Passes when both paths are given (https) or neither is.
    if (config.tlsCertPath.empty() != config.tlsKeyPath.empty()) {
        std::cerr << "melodeck-service: --tls-cert and --tls-key go together\n";
        return 2;
    }

    // Signals are taken by sigwait below; the server threads inherit the blocked mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Must run before the service starts its threads: a thread with these signals unblocked would
    // take the default action, ending the process before stop(). A Ctrl+C while songs are being
    // prepared stays pending until sigwait picks it up.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        if (!songsDir.empty()) {
            // With a song folder the cache directory is not used. A folder that yields no songs
            // ends the program instead of starting an empty service.
            config.songs = localservice::songsFromFolder(songsDir);
            if (config.songs.empty())
                throw std::runtime_error("no usable *.mp3 in " + songsDir.string());
        } else {
            std::cout << "Preparing tone songs in " << cacheDir.string() << std::endl;
            config.songs =
                localservice::generatedSongs(localservice::defaultSongDurationsMs(), cacheDir);
        }
        localservice::LocalService service(config);
        service.start();
        // The address comes from the started service, not from config, since port 0 leaves the
        // choice of port open until then.
        std::cout << "Serving " << config.songs.size() << " songs at " << service.baseUrl()
                  << std::endl;
        for (const std::string &code : config.activationCodes)
            std::cout << "Activation code " << code << std::endl;
        int received = 0;
        // Parks the main thread until SIGINT or SIGTERM arrives. Either one leads to the same
        // orderly stop, so the number received is not looked at.
        sigwait(&signals, &received);
        std::cout << "Stopping" << std::endl;
        service.stop();
    } catch (const std::exception &error) {
        std::cerr << "melodeck-service: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}
