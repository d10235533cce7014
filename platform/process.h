// Running another program: directly, never through a shell, so that no
// argument can become a command whatever bytes it holds.
#pragma once

#include <string>
#include <vector>

namespace kivo {

// Runs `argv[0]` (looked up in PATH when it holds no '/') with the words of
// `argv` as its arguments and the environment plus `extra_env`
// ("NAME=value", replacing a variable of that name), standard input from
// /dev/null, and waits for it. Returns its exit status, 128 + the signal
// that ended it, or -1 with a one-line reason in `error` when it could not
// be started.
int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, std::string& error);

}  // namespace kivo
