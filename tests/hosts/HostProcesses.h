#pragma once

// The programs a host test starts (X server, JACK server, the host itself):
// each runs in a process group of its own with its output in a log file, and
// is stopped with its whole group when its owner goes, so a failed or
// timed-out test leaves nothing running behind it.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace marlune::hosts
{
    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;

    /** Polls a condition until it holds or the time is up. */
    inline bool waitUntil (const std::function<bool()>& condition, std::chrono::milliseconds limit,
                           std::chrono::milliseconds step = 20ms)
    {
        const auto end = Clock::now() + limit;
        for (;;)
        {
            if (condition())
                return true;
            if (Clock::now() >= end)
                return false;
            std::this_thread::sleep_for (step);
        }
    }

    inline std::string readWholeFile (const std::string& path)
    {
        std::ifstream in (path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    /** The variables a child gets: this process's own, with some replaced. */
    class Environment
    {
    public:
        Environment()
        {
            for (char** entry = environ; *entry != nullptr; ++entry)
            {
                const std::string text (*entry);
                const auto equals = text.find ('=');
                if (equals != std::string::npos)
                    values[text.substr (0, equals)] = text.substr (equals + 1);
            }
        }

        void set (const std::string& name, const std::string& value) { values[name] = value; }
        void unset (const std::string& name) { values.erase (name); }
        std::string get (const std::string& name) const
        {
            const auto found = values.find (name);
            return found == values.end() ? std::string() : found->second;
        }

        std::vector<std::string> entries() const
        {
            std::vector<std::string> result;
            for (const auto& [name, value] : values)
                result.push_back (name + "=" + value);
            return result;
        }

    private:
        std::map<std::string, std::string> values;
    };

    /** One started program and its process group. */
    class Subprocess
    {
    public:
        /** Starts the program (found on the environment's PATH) with its
            standard output and error appended to the log file. An extra
            descriptor, when given, stays open in the child under its number. */
        Subprocess (std::vector<std::string> arguments, const Environment& environment,
                    const std::string& logFile, int inheritedDescriptor = -1)
            : command (arguments), log (logFile)
        {
            std::vector<char*> argv;
            for (auto& a : arguments)
                argv.push_back (a.data());
            argv.push_back (nullptr);

            auto variables = environment.entries();
            std::vector<char*> envp;
            for (auto& v : variables)
                envp.push_back (v.data());
            envp.push_back (nullptr);

            const auto path = environment.get ("PATH");
            const auto parent = ::getpid();

            pid = ::fork();
            if (pid == 0)
            {
                ::setpgid (0, 0);
                // Should the test process itself crash, its programs go with it.
                ::prctl (PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() != parent)
                    ::_exit (1);
                const int out = ::open (logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
                if (out >= 0)
                {
                    ::dup2 (out, 1);
                    ::dup2 (out, 2);
                }
                const int nothing = ::open ("/dev/null", O_RDONLY);
                if (nothing >= 0)
                    ::dup2 (nothing, 0);
                for (int fd = 3; fd < 1024; ++fd)
                    if (fd != inheritedDescriptor)
                        ::close (fd);
                if (inheritedDescriptor >= 0)
                    ::fcntl (inheritedDescriptor, F_SETFD, 0);

                ::setenv ("PATH", path.c_str(), 1);
                ::execvpe (argv[0], argv.data(), envp.data());
                std::fprintf (stderr, "cannot run %s\n", argv[0]);
                ::_exit (127);
            }
            if (pid > 0)
                ::setpgid (pid, pid);   // also here, so the group exists before either side goes on
        }

        ~Subprocess() { stop(); }

        Subprocess (const Subprocess&) = delete;
        Subprocess& operator= (const Subprocess&) = delete;

        bool started() const { return pid > 0; }
        pid_t processId() const { return pid; }
        std::string logText() const { return readWholeFile (log); }
        std::string description() const
        {
            std::string text;
            for (const auto& a : command)
                text += a + " ";
            return text;
        }

        /** True while the program has not ended (and reaps it when it has). */
        bool isRunning()
        {
            if (pid <= 0 || exited)
                return false;
            int status = 0;
            const auto result = ::waitpid (pid, &status, WNOHANG);
            if (result == pid)
            {
                exited = true;
                waitStatus = status;
                return false;
            }
            return result == 0;
        }

        /** Waits for the program to end by itself; false when it is still running. */
        bool waitForExit (std::chrono::milliseconds limit)
        {
            return waitUntil ([this] { return ! isRunning(); }, limit);
        }

        bool exitedNormally() const { return exited && WIFEXITED (waitStatus); }
        int exitCode() const { return exitedNormally() ? WEXITSTATUS (waitStatus) : -1; }
        bool wasKilledBySignal() const { return exited && WIFSIGNALED (waitStatus); }
        int terminatingSignal() const { return wasKilledBySignal() ? WTERMSIG (waitStatus) : 0; }

        void signal (int number)
        {
            if (pid > 0 && ! exited)
                ::kill (pid, number);
        }

        /** Ends the program and everything it started: a polite signal to the
            group, then a kill after a grace period. */
        void stop (std::chrono::milliseconds grace = 3000ms)
        {
            if (pid <= 0)
                return;
            if (isRunning())
            {
                ::kill (-pid, SIGTERM);
                if (! waitForExit (grace))
                {
                    ::kill (-pid, SIGKILL);
                    waitForExit (5000ms);
                }
            }
            // Whatever the program left in its group goes too.
            ::kill (-pid, SIGKILL);
        }

    private:
        std::vector<std::string> command;
        std::string log;
        pid_t pid = -1;
        bool exited = false;
        int waitStatus = 0;
    };

    /** Runs a program to its end within a time limit; its output is returned. */
    struct RunResult
    {
        int exitCode = -1;
        bool finished = false;
        std::string output;
    };

    inline RunResult runToEnd (const std::vector<std::string>& arguments, const Environment& environment,
                               const std::string& scratchFolder, std::chrono::milliseconds limit = 20000ms)
    {
        static int counter = 0;
        const auto logFile = scratchFolder + "/run-" + std::to_string (++counter) + ".log";
        ::unlink (logFile.c_str());
        Subprocess process (arguments, environment, logFile);
        RunResult result;
        result.finished = process.waitForExit (limit);
        if (! result.finished)
            process.stop();
        result.exitCode = process.exitCode();
        result.output = readWholeFile (logFile);
        ::unlink (logFile.c_str());
        return result;
    }

    /** A private folder removed with its contents at the end of the test. */
    class ScratchFolder
    {
    public:
        ScratchFolder()
        {
            // MARLUNE_HOSTS_KEEP names a folder where each test's logs and
            // screenshots are kept for a look after the run.
            const char* kept = std::getenv ("MARLUNE_HOSTS_KEEP");
            const char* base = kept != nullptr ? kept : std::getenv ("TMPDIR");
            std::string pattern = std::string (base != nullptr ? base : "/tmp") + "/marlune-hosts-XXXXXX";
            std::vector<char> buffer (pattern.begin(), pattern.end());
            buffer.push_back ('\0');
            if (::mkdtemp (buffer.data()) != nullptr)
                path = buffer.data();
        }

        ~ScratchFolder()
        {
            if (! path.empty() && std::getenv ("MARLUNE_HOSTS_KEEP") == nullptr)
                std::system (("rm -rf '" + path + "'").c_str());
        }

        const std::string& folder() const { return path; }
        std::string file (const std::string& name) const { return path + "/" + name; }

    private:
        std::string path;
    };
}
