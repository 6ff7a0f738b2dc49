#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

// Sets (or, with nullptr, removes) an environment variable for the lifetime
// of the object and restores the previous state afterwards.
class ScopedEnvironmentVariable {
public:
    ScopedEnvironmentVariable(std::string variable, const char* value) : name(std::move(variable)) {
        if (const char* old = std::getenv(name.c_str())) previous = old;
        if (value)
            ::setenv(name.c_str(), value, 1);
        else
            ::unsetenv(name.c_str());
    }
    ~ScopedEnvironmentVariable() {
        if (previous)
            ::setenv(name.c_str(), previous->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

private:
    std::string name;
    std::optional<std::string> previous;
};
