#pragma once

#include <clocale>
#include <string>

namespace marlune::test
{
    /** A locale that writes a decimal comma, as a Qt or GTK host sets for a
        German user; bootstrap generates it. */
    inline constexpr const char* decimalCommaLocale = "de_DE.UTF-8";

    /** Switches the whole process's C locale, as a host's setlocale() does,
        and switches it back. */
    class ScopedProcessLocale
    {
    public:
        explicit ScopedProcessLocale (const char* name)
            : previous (std::setlocale (LC_ALL, nullptr))
        {
            active = std::setlocale (LC_ALL, name) != nullptr;
        }

        ~ScopedProcessLocale() { std::setlocale (LC_ALL, previous.c_str()); }

        bool isActive() const noexcept { return active; }

    private:
        std::string previous;
        bool active = false;
    };
}
