#pragma once

// A JACK server of the test's own (the dummy backend, synchronous, under its
// own server name so that tests run side by side never meet) and the test's
// two JACK clients inside this process: a performer that plays a script of
// MIDI events and transport moves against the transport position, and a
// recorder that writes what the host plays at the transport position where
// it was played.

#include "HostProcesses.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/transport.h>

#include <array>
#include <atomic>
#include <cctype>
#include <memory>
#include <random>

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace marlune::hosts
{
    inline constexpr int sampleRate = 48000;
    inline constexpr int blockSize = 512;

    inline constexpr const char* serverNamePrefix = "marlune-hosts-";

    /** A server name used once, in this run and across runs. JACK keeps files
        named after the server and each client (a client's semaphores, for one)
        that a client killed in a test leaves behind; a server of the same name
        later refuses a client of that name, so names are never reused. A
        process id recurs across runs, so a random part is added. */
    inline std::string nextServerName()
    {
        static const auto run = std::to_string (std::random_device {}() & 0xffffffu);
        static std::atomic<int> counter { 0 };
        return serverNamePrefix + std::to_string (::getpid()) + "-" + run + "-" + std::to_string (++counter);
    }

    /** True while any jackd runs on the machine. */
    inline bool anyJackServerRuns()
    {
        auto* proc = ::opendir ("/proc");
        if (proc == nullptr)
            return true;
        bool found = false;
        while (auto* entry = ::readdir (proc))
            if (std::isdigit (static_cast<unsigned char> (entry->d_name[0])))
                found = found || readWholeFile (std::string ("/proc/") + entry->d_name + "/comm") == "jackd\n";
        ::closedir (proc);
        return found;
    }

    /** Frees the entries of servers that died in JACK's registry of eight.
        JACK frees a dead server's entry only when a server of the same name
        starts again, which never happens with names used once, and once the
        eight are taken no server starts. The registry stays where it is (this
        process's libjack keeps it mapped); only entries whose process is gone
        are cleared, and only in a registry of the layout expected. */
    inline void freeDeadServerEntries()
    {
        // As libjack 1.9.21 lays it out: the magic "JACK", a version, a
        // lock, the segment's size, the header's size (2136), the size of a
        // segment entry (268), then eight servers of a pid and a name.
        constexpr std::size_t serversAt = 24, entrySize = 264, servers = 8, headerSize = 2136, segmentEntrySize = 268;
        const int fd = ::open ("/dev/shm/jack-shm-registry", O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return;
        struct stat info {};
        if (::fstat (fd, &info) == 0 && static_cast<std::size_t> (info.st_size) >= headerSize)
        {
            if (auto* mapped = ::mmap (nullptr, headerSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0); mapped != MAP_FAILED)
            {
                auto* bytes = static_cast<std::uint8_t*> (mapped);
                std::uint32_t magic = 0, headerLength = 0, segmentEntryLength = 0;
                std::memcpy (&magic, bytes, 4);
                std::memcpy (&headerLength, bytes + 16, 4);
                std::memcpy (&segmentEntryLength, bytes + 20, 4);
                if (magic == 0x4a41434bu && headerLength == headerSize && segmentEntryLength == segmentEntrySize)
                    for (std::size_t i = 0; i < servers; ++i)
                    {
                        auto* entry = bytes + serversAt + i * entrySize;
                        pid_t pid = 0;
                        std::memcpy (&pid, entry, sizeof (pid));
                        if (pid > 0 && ::kill (pid, 0) != 0 && errno == ESRCH)
                            std::memset (entry, 0, entrySize);
                    }
                ::munmap (mapped, headerSize);
            }
        }
        ::close (fd);
    }

    /** What servers of this suite that were killed left behind, swept while
        no server runs: their entries in JACK's registry and their
        semaphores. */
    inline void sweepStaleJackState()
    {
        if (anyJackServerRuns())
            return;
        freeDeadServerEntries();
        if (auto* shm = ::opendir ("/dev/shm"))
        {
            while (auto* entry = ::readdir (shm))
                if (std::string (entry->d_name).find (serverNamePrefix) != std::string::npos)
                    ::unlink ((std::string ("/dev/shm/") + entry->d_name).c_str());
            ::closedir (shm);
        }
    }

    /** Held while a server of this suite starts: tests that CTest runs side by
        side must not sweep while the other's server comes up. */
    class ServerStartLock
    {
    public:
        ServerStartLock() : fd (::open ("/tmp/marlune-hosts-jack.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600))
        {
            if (fd >= 0)
                ::flock (fd, LOCK_EX);
        }

        ~ServerStartLock()
        {
            if (fd >= 0)
                ::close (fd);
        }

    private:
        int fd;
    };

    /** jackd -S -d dummy under a unique server name. */
    class JackServer
    {
    public:
        JackServer (const ScratchFolder& scratch, Environment& environment, const std::string& serverName,
                    int clientTimeoutMs = 30000)
            : name (serverName)
        {
            // libjack reports every refused connection while the server comes
            // up; the server's own log tells what matters when it fails.
            jack_set_error_function ([] (const char*) {});
            jack_set_info_function ([] (const char*) {});
            environment.set ("JACK_DEFAULT_SERVER", name);
            environment.set ("JACK_NO_AUDIO_RESERVATION", "1");
            environment.set ("JACK_NO_START_SERVER", "1");
            const ServerStartLock startingAlone;
            sweepStaleJackState();
            // -t: a client busy for seconds on a loaded machine is waited for,
            // not thrown out of the graph.
            process = std::make_unique<Subprocess> (std::vector<std::string> { "jackd", "-S", "-t", std::to_string (clientTimeoutMs), "-d", "dummy",
                                                                               "-r", std::to_string (sampleRate),
                                                                               "-p", std::to_string (blockSize) },
                                                    environment, scratch.file ("jackd.log"));
            running = waitUntil ([this]
            {
                jack_status_t status {};
                auto* probe = jack_client_open ("marlune-probe", static_cast<jack_options_t> (JackNoStartServer | JackServerName),
                                                &status, name.c_str());
                if (probe == nullptr)
                    return false;
                jack_client_close (probe);
                return true;
            }, 20s, 100ms);
        }

        ~JackServer()
        {
            // Time to leave cleanly: a server killed keeps its entry in JACK's
            // registry of eight, and once that is full no server starts.
            if (process != nullptr)
                process->stop (10s);
        }

        bool ready() const { return running; }
        const std::string& serverName() const { return name; }
        std::string log() const { return process->logText(); }

    private:
        std::string name;
        std::unique_ptr<Subprocess> process;
        bool running = false;
    };

    /** One MIDI message of a script, played when the transport, in the given
        pass (the number of relocations made so far), rolls over its frame. */
    struct ScriptedMidi
    {
        int pass = 0;
        std::int64_t frame = 0;
        std::array<std::uint8_t, 3> bytes {};
    };

    /** A relocation or a stop, made when the transport rolls over its frame. */
    struct ScriptedMove
    {
        enum class Kind { locate, stop };
        int pass = 0;
        std::int64_t frame = 0;
        Kind kind = Kind::locate;
        std::int64_t target = 0;
    };

    inline ScriptedMidi noteOn (int pass, double seconds, int pitch, int velocity = 100)
    {
        return { pass, static_cast<std::int64_t> (seconds * sampleRate),
                 { 0x90, static_cast<std::uint8_t> (pitch), static_cast<std::uint8_t> (velocity) } };
    }

    inline ScriptedMidi noteOff (int pass, double seconds, int pitch)
    {
        return { pass, static_cast<std::int64_t> (seconds * sampleRate), { 0x80, static_cast<std::uint8_t> (pitch), 0 } };
    }

    inline std::int64_t frameAt (double seconds) { return static_cast<std::int64_t> (seconds * sampleRate); }

    class JackClient
    {
    public:
        JackClient (const std::string& serverName, const std::string& clientName)
        {
            jack_status_t status {};
            client = jack_client_open (clientName.c_str(), static_cast<jack_options_t> (JackNoStartServer | JackServerName | JackUseExactName),
                                       &status, serverName.c_str());
        }

        virtual ~JackClient()
        {
            if (client != nullptr)
            {
                jack_deactivate (client);
                jack_client_close (client);
            }
        }

        bool ready() const { return client != nullptr; }
        jack_client_t* handle() const { return client; }
        std::string name() const { return client != nullptr ? jack_get_client_name (client) : ""; }

        /** Ports of another client, by type and direction. */
        std::vector<std::string> portsOf (const std::string& otherClient, const char* type, unsigned long flags) const
        {
            std::vector<std::string> names;
            if (client == nullptr)
                return names;
            const auto pattern = "^" + otherClient + ":";
            if (const char** found = jack_get_ports (client, pattern.c_str(), type, flags))
            {
                for (auto** p = found; *p != nullptr; ++p)
                    names.emplace_back (*p);
                jack_free (found);
            }
            return names;
        }

        bool connect (const std::string& from, const std::string& to) const
        {
            const int result = jack_connect (client, from.c_str(), to.c_str());
            return result == 0 || result == EEXIST;
        }

    protected:
        jack_client_t* client = nullptr;
    };

    /** Plays the script's MIDI and makes its transport moves, in the JACK
        process callback, so that what the host receives does not depend on
        how busy the machine is. */
    class Performer : public JackClient
    {
    public:
        Performer (const std::string& serverName, const std::string& clientName = "marlune-performer")
            : JackClient (serverName, clientName)
        {
            if (client == nullptr)
                return;
            port = jack_port_register (client, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
            jack_set_process_callback (client, [] (jack_nframes_t n, void* self)
            {
                static_cast<Performer*> (self)->process (n);
                return 0;
            }, this);
            jack_activate (client);
            // A tempo map as a DAW would give one. Without a timebase master
            // JACK's tempo field is left undefined, and jalv, which tells the
            // plug-in the position whenever the tempo differs, would then do
            // so in some runs every cycle and in others only on a change.
            jack_set_timebase_callback (client, 0, [] (jack_transport_state_t, jack_nframes_t, jack_position_t* position, int, void*)
            {
                writeBarsAndBeats (*position);
            }, this);
        }

        static constexpr double beatsPerMinute = 120.0;

        /** Bars of four crotchets at a fixed tempo, from the frame. */
        static void writeBarsAndBeats (jack_position_t& position)
        {
            const double beats = static_cast<double> (position.frame) * beatsPerMinute / (60.0 * position.frame_rate);
            const auto wholeBeats = static_cast<std::int64_t> (beats);
            position.valid = JackPositionBBT;
            position.beats_per_minute = beatsPerMinute;
            position.beats_per_bar = 4.0f;
            position.beat_type = 4.0f;
            position.ticks_per_beat = 1920.0;
            position.bar = static_cast<std::int32_t> (wholeBeats / 4) + 1;
            position.beat = static_cast<std::int32_t> (wholeBeats % 4) + 1;
            position.tick = static_cast<std::int32_t> ((beats - static_cast<double> (wholeBeats)) * 1920.0);
            position.bar_start_tick = static_cast<double> (position.bar - 1) * 4.0 * 1920.0;
        }

        ~Performer() override
        {
            if (client != nullptr)
            {
                jack_release_timebase (client);
                jack_deactivate (client);
            }
        }

        std::string outputPort() const { return port != nullptr ? jack_port_name (port) : ""; }

        /** Takes a script; only while the transport is stopped. */
        void load (std::vector<ScriptedMidi> midi, std::vector<ScriptedMove> moves)
        {
            playing.store (false);
            freeRunning.store (false);
            while (inCallback.load())
                std::this_thread::yield();
            std::stable_sort (midi.begin(), midi.end(), [] (const auto& a, const auto& b)
            {
                return a.pass != b.pass ? a.pass < b.pass : a.frame < b.frame;
            });
            script = std::move (midi);
            transportMoves = std::move (moves);
            movesDone = std::make_unique<std::atomic<bool>[]> (transportMoves.size());
            for (std::size_t i = 0; i < transportMoves.size(); ++i)
                movesDone[i].store (false);
            pass.store (0);
            startingCycles.store (0);
            rollingCycles.store (0);
            relocationStarts.store (0);
            previousState.store (JackTransportStopped);
            playing.store (true);
        }

        /** Plays MIDI from the next cycle on, whatever the transport does:
            frames count from that cycle (for hosts that roll a transport of
            their own). */
        void playFreely (std::vector<ScriptedMidi> midi)
        {
            load (std::move (midi), {});
            freeFrame.store (0);
            freeRunning.store (true);
        }

        /** Frames played since playFreely began. */
        std::int64_t framesPlayedFreely() const { return freeFrame.load(); }

        void locate (std::int64_t frame) { jack_transport_locate (client, static_cast<jack_nframes_t> (frame)); }
        void start() { jack_transport_start (client); }
        void stop() { jack_transport_stop (client); }

        jack_transport_state_t transportState() const
        {
            jack_position_t position;
            return jack_transport_query (client, &position);
        }

        std::int64_t transportFrame() const
        {
            jack_position_t position;
            jack_transport_query (client, &position);
            return position.frame;
        }

        /** Cycles seen in JACK's "Starting" state since the script was loaded. */
        int cyclesStarting() const { return startingCycles.load(); }
        /** Times the transport went from rolling into "Starting" (a locate
            while rolling), leaving out the start from a stop. */
        int startsAfterRolling() const { return relocationStarts.load(); }
        int passesMade() const { return pass.load(); }
        int cyclesRolling() const { return rollingCycles.load(); }

        /** Starts from 0 and waits until the script's moves are all made and
            the transport has stopped. */
        bool performFromZero (std::chrono::milliseconds limit)
        {
            stop();
            locate (0);
            if (! waitUntil ([this] { return transportState() == JackTransportStopped && transportFrame() == 0; }, 5s))
                return false;
            start();
            return waitUntil ([this] { return allMovesMade() && transportState() == JackTransportStopped; }, limit);
        }

        bool allMovesMade() const
        {
            for (std::size_t i = 0; i < transportMoves.size(); ++i)
                if (! movesDone[i].load())
                    return false;
            return true;
        }

    private:
        void process (jack_nframes_t n)
        {
            inCallback.store (true);
            playScript (n);
            inCallback.store (false);
        }

        void playScript (jack_nframes_t n)
        {
            void* buffer = jack_port_get_buffer (port, n);
            jack_midi_clear_buffer (buffer);

            jack_position_t position;
            const auto state = jack_transport_query (client, &position);
            if (! playing.load())
                return;
            if (freeRunning.load())
            {
                const std::int64_t begin = freeFrame.load();
                for (const auto& event : script)
                    if (event.frame >= begin && event.frame < begin + n)
                        jack_midi_event_write (buffer, static_cast<jack_nframes_t> (event.frame - begin), event.bytes.data(), 3);
                freeFrame.store (begin + n);
                return;
            }
            const auto before = previousState.exchange (state);
            if (state == JackTransportStarting)
            {
                startingCycles.fetch_add (1);
                if (before != JackTransportStarting && rollingCycles.load() > 0)
                    relocationStarts.fetch_add (1);
            }
            if (state != JackTransportRolling)
                return;
            rollingCycles.fetch_add (1);

            const std::int64_t begin = position.frame;
            const std::int64_t end = begin + n;
            const int currentPass = pass.load();

            for (const auto& event : script)
                if (event.pass == currentPass && event.frame >= begin && event.frame < end)
                    jack_midi_event_write (buffer, static_cast<jack_nframes_t> (event.frame - begin), event.bytes.data(), 3);

            for (std::size_t i = 0; i < transportMoves.size(); ++i)
            {
                const auto& move = transportMoves[i];
                auto& done = movesDone[i];
                if (done.load() || move.pass != currentPass || move.frame < begin || move.frame >= end)
                    continue;
                done.store (true);
                if (move.kind == ScriptedMove::Kind::stop)
                {
                    jack_transport_stop (client);
                }
                else
                {
                    jack_transport_locate (client, static_cast<jack_nframes_t> (move.target));
                    pass.fetch_add (1);
                }
                break;   // one move per cycle
            }
        }

        jack_port_t* port = nullptr;
        std::vector<ScriptedMidi> script;
        std::vector<ScriptedMove> transportMoves;
        std::unique_ptr<std::atomic<bool>[]> movesDone;
        std::atomic<bool> playing { false };
        std::atomic<bool> inCallback { false };
        std::atomic<bool> freeRunning { false };
        std::atomic<std::int64_t> freeFrame { 0 };
        std::atomic<int> pass { 0 };
        std::atomic<int> startingCycles { 0 };
        std::atomic<int> rollingCycles { 0 };
        std::atomic<int> relocationStarts { 0 };
        std::atomic<int> previousState { JackTransportStopped };
    };

    /** Writes what it hears at the transport position, while the transport rolls. */
    class Recorder : public JackClient
    {
    public:
        static constexpr std::int64_t capacity = 20LL * sampleRate;

        Recorder (const std::string& serverName, const std::string& clientName = "marlune-recorder")
            : JackClient (serverName, clientName)
        {
            if (client == nullptr)
                return;
            for (auto& channel : channels)
                channel.assign (static_cast<std::size_t> (capacity), 0.0f);
            ports[0] = jack_port_register (client, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
            ports[1] = jack_port_register (client, "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
            jack_set_process_callback (client, [] (jack_nframes_t n, void* self)
            {
                static_cast<Recorder*> (self)->process (n);
                return 0;
            }, this);
            jack_activate (client);
        }

        ~Recorder() override
        {
            if (client != nullptr)
                jack_deactivate (client);
        }

        std::vector<std::string> inputPorts() const { return { jack_port_name (ports[0]), jack_port_name (ports[1]) }; }

        /** Starts a new recording (silence everywhere); only while the transport is stopped. */
        void begin()
        {
            end();
            for (auto& channel : channels)
                std::fill (channel.begin(), channel.end(), 0.0f);
            highestFrame.store (0);
            recording.store (true);
        }

        void end()
        {
            recording.store (false);
            while (inCallback.load())
                std::this_thread::yield();
        }

        const std::vector<float>& channel (int index) const { return channels[static_cast<std::size_t> (index)]; }
        std::int64_t framesRecorded() const { return highestFrame.load(); }

    private:
        void process (jack_nframes_t n)
        {
            inCallback.store (true);
            record (n);
            inCallback.store (false);
        }

        void record (jack_nframes_t n)
        {
            jack_position_t position;
            const auto state = jack_transport_query (client, &position);
            if (! recording.load() || state != JackTransportRolling)
                return;
            for (std::size_t c = 0; c < 2; ++c)
            {
                const auto* in = static_cast<const float*> (jack_port_get_buffer (ports[c], n));
                for (jack_nframes_t i = 0; i < n; ++i)
                {
                    const auto frame = static_cast<std::int64_t> (position.frame) + i;
                    if (frame < capacity)
                        channels[c][static_cast<std::size_t> (frame)] = in[i];
                }
            }
            const auto last = static_cast<std::int64_t> (position.frame) + n;
            if (last > highestFrame.load())
                highestFrame.store (last);
        }

        std::array<jack_port_t*, 2> ports {};
        std::array<std::vector<float>, 2> channels;
        std::atomic<bool> recording { false };
        std::atomic<bool> inCallback { false };
        std::atomic<std::int64_t> highestFrame { 0 };
    };
}
