#pragma once

// An X server of the test's own (Xvfb): the pointer that xdotool moves is one
// per display, so tests that CTest runs side by side must not share one.
// Windows are found and measured with xwininfo, clicked with xdotool and
// photographed with ImageMagick's import.

#include "HostProcesses.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <regex>

#include <poll.h>

namespace marlune::hosts
{
    struct WindowInfo
    {
        std::string id;       // "0x1c00005"
        std::string name;
        int width = 0, height = 0;
        int absoluteX = 0, absoluteY = 0;
        int depth = 0;        // nesting below the window the tree was read from
    };

    /** A screenshot as 8-bit RGB. */
    struct Picture
    {
        int width = 0, height = 0;
        std::vector<std::uint8_t> rgb;

        bool empty() const { return width <= 0 || height <= 0; }

        std::uint32_t pixel (int x, int y) const
        {
            const auto i = 3 * (static_cast<std::size_t> (y) * static_cast<std::size_t> (width) + static_cast<std::size_t> (x));
            return (std::uint32_t (rgb[i]) << 16) | (std::uint32_t (rgb[i + 1]) << 8) | rgb[i + 2];
        }

        /** Distinct colours in a rectangle. */
        std::size_t distinctColours (int x0, int y0, int w, int h) const
        {
            std::vector<std::uint32_t> colours;
            for (int y = std::max (0, y0); y < std::min (height, y0 + h); ++y)
                for (int x = std::max (0, x0); x < std::min (width, x0 + w); ++x)
                    colours.push_back (pixel (x, y));
            std::sort (colours.begin(), colours.end());
            return static_cast<std::size_t> (std::unique (colours.begin(), colours.end()) - colours.begin());
        }

        /** How many pixels of a rectangle lie within a tolerance of a colour. */
        int countNear (std::uint32_t colour, int x0, int y0, int w, int h, int tolerance = 24) const
        {
            int count = 0;
            for (int y = std::max (0, y0); y < std::min (height, y0 + h); ++y)
                for (int x = std::max (0, x0); x < std::min (width, x0 + w); ++x)
                {
                    const auto p = pixel (x, y);
                    bool near = true;
                    for (int shift : { 16, 8, 0 })
                        near = near && std::abs (int ((p >> shift) & 0xff) - int ((colour >> shift) & 0xff)) <= tolerance;
                    count += near ? 1 : 0;
                }
            return count;
        }
    };

    /** Reads a binary PPM (P6, maximum 255), as import writes it. */
    inline Picture readPpm (const std::string& bytes)
    {
        Picture picture;
        std::size_t position = 0;
        auto nextToken = [&]() -> std::string
        {
            for (;;)
            {
                while (position < bytes.size() && std::isspace (static_cast<unsigned char> (bytes[position])))
                    ++position;
                if (position < bytes.size() && bytes[position] == '#')
                {
                    while (position < bytes.size() && bytes[position] != '\n')
                        ++position;
                    continue;
                }
                break;
            }
            const auto start = position;
            while (position < bytes.size() && ! std::isspace (static_cast<unsigned char> (bytes[position])))
                ++position;
            return bytes.substr (start, position - start);
        };

        if (nextToken() != "P6")
            return picture;
        const int width = std::atoi (nextToken().c_str());
        const int height = std::atoi (nextToken().c_str());
        const int maximum = std::atoi (nextToken().c_str());
        ++position;   // the one white-space character before the data
        const auto size = static_cast<std::size_t> (width) * static_cast<std::size_t> (height) * 3;
        if (maximum != 255 || width <= 0 || height <= 0 || bytes.size() < position + size)
            return picture;
        picture.width = width;
        picture.height = height;
        picture.rgb.assign (bytes.begin() + static_cast<std::ptrdiff_t> (position),
                            bytes.begin() + static_cast<std::ptrdiff_t> (position + size));
        return picture;
    }

    class X11Session
    {
    public:
        X11Session (const ScratchFolder& scratchIn, Environment& environment)
            : scratch (scratchIn), env (environment)
        {
            int descriptors[2] = { -1, -1 };
            if (::pipe (descriptors) != 0)
                return;

            server = std::make_unique<Subprocess> (std::vector<std::string> { "Xvfb", "-displayfd", std::to_string (descriptors[1]),
                                                                              "-screen", "0", "1280x1024x24", "-nolisten", "tcp" },
                                                   env, scratch.file ("xvfb.log"), descriptors[1]);
            ::close (descriptors[1]);

            // Xvfb writes the display number it chose once it accepts clients.
            std::string number;
            const auto end = Clock::now() + 20s;
            while (Clock::now() < end && number.find ('\n') == std::string::npos)
            {
                pollfd p { descriptors[0], POLLIN, 0 };
                if (::poll (&p, 1, 200) > 0)
                {
                    char buffer[32];
                    const auto n = ::read (descriptors[0], buffer, sizeof (buffer));
                    if (n <= 0)
                        break;
                    number.append (buffer, static_cast<std::size_t> (n));
                }
            }
            ::close (descriptors[0]);

            if (number.find ('\n') != std::string::npos)
            {
                display = ":" + number.substr (0, number.find ('\n'));
                env.set ("DISPLAY", display);
                env.unset ("XAUTHORITY");
            }
        }

        bool ready() const { return ! display.empty(); }
        const std::string& displayName() const { return display; }

        RunResult run (const std::vector<std::string>& arguments, std::chrono::milliseconds limit = 20000ms) const
        {
            return runToEnd (arguments, env, scratch.folder(), limit);
        }

        /** Visible top-level windows whose name matches. */
        std::vector<std::string> findWindows (const std::string& name) const
        {
            const auto result = run ({ "xdotool", "search", "--onlyvisible", "--name", name });
            std::vector<std::string> ids;
            std::istringstream lines (result.output);
            for (std::string line; std::getline (lines, line);)
                if (! line.empty() && std::isdigit (static_cast<unsigned char> (line[0])))
                    ids.push_back (line);
            return ids;
        }

        /** Visible top-level windows, named or not (a menu has no name). */
        std::vector<std::string> visibleWindows() const { return findWindows (""); }

        /** Waits until a visible window shows that was not among `before`: a
            menu or a dialog opening. */
        bool waitForNewWindow (const std::vector<std::string>& before, std::chrono::milliseconds limit = 5000ms) const
        {
            return waitUntil ([&]
            {
                for (const auto& id : visibleWindows())
                    if (std::find (before.begin(), before.end(), id) == before.end())
                        return true;
                return false;
            }, limit);
        }

        /** The window and all windows inside it, with their sizes and absolute places. */
        std::vector<WindowInfo> windowTree (const std::string& id) const
        {
            std::vector<WindowInfo> windows;
            const auto result = run ({ "xwininfo", "-tree", "-id", id });
            // e.g.   0x1c00005 "name": ("cls" "Cls")  760x544+0+0  +10+30
            static const std::regex line (R"re(^(\s*)(0x[0-9a-f]+) (\(has no name\)|"(.*)")?.*?\s(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+?(-?\d+)\+?(-?\d+)\s*$)re");
            std::istringstream lines (result.output);
            for (std::string text; std::getline (lines, text);)
            {
                std::smatch m;
                if (std::regex_match (text, m, line))
                {
                    WindowInfo info;
                    info.depth = static_cast<int> (m[1].length());
                    info.id = m[2];
                    info.name = m[4];
                    info.width = std::stoi (m[5]);
                    info.height = std::stoi (m[6]);
                    info.absoluteX = std::stoi (m[7]);
                    info.absoluteY = std::stoi (m[8]);
                    windows.push_back (info);
                }
            }
            return windows;
        }

        /** The top-level window itself: its size and place. */
        std::optional<WindowInfo> describe (const std::string& id) const
        {
            const auto result = run ({ "xwininfo", "-id", id });
            auto field = [&] (const std::string& label) -> int
            {
                const auto at = result.output.find (label);
                return at == std::string::npos ? -1 : std::atoi (result.output.c_str() + at + label.size());
            };
            if (result.exitCode != 0)
                return std::nullopt;
            WindowInfo info;
            info.id = id;
            info.absoluteX = field ("Absolute upper-left X:");
            info.absoluteY = field ("Absolute upper-left Y:");
            info.width = field ("Width:");
            info.height = field ("Height:");
            return info;
        }

        /** A left click at a point given in the window's own coordinates. */
        bool click (const WindowInfo& window, int x, int y) const
        {
            // --sync returns once the server has the pointer there, so the
            // toolkit gets the motion before the press, in order.
            const auto moved = run ({ "xdotool", "mousemove", "--sync", std::to_string (window.absoluteX + x),
                                      std::to_string (window.absoluteY + y) });
            const auto clicked = run ({ "xdotool", "click", "1" });
            return moved.exitCode == 0 && clicked.exitCode == 0;
        }

        /** Keys as typed on the keyboard: they go to whatever has the focus or a grab. */
        bool pressKeys (const std::vector<std::string>& keys) const
        {
            std::vector<std::string> arguments { "xdotool", "key", "--delay", "50" };
            arguments.insert (arguments.end(), keys.begin(), keys.end());
            return run (arguments).exitCode == 0;
        }

        Picture screenshot (const std::string& windowId) const
        {
            const auto file = scratch.file ("shot-" + windowId + ".ppm");
            ::unlink (file.c_str());
            run ({ "import", "-window", windowId, "-depth", "8", "ppm:" + file });
            return readPpm (readWholeFile (file));
        }

    private:
        const ScratchFolder& scratch;
        Environment& env;
        std::unique_ptr<Subprocess> server;
        std::string display;
    };
}
