#pragma once

namespace ko {

// The threads an engine library may use inside one call (libtorch, the
// llama.cpp engines, the CLIP encoder): KOLVANE_ENGINE_THREADS, read once
// per process, 1 when it is not set, and never more than the cores this
// process may run on. The libraries' workers spin while they wait for each
// other, so threads beyond the free cores slow every call many times over,
// and the small networks of online learning gain nothing from more than
// one. A value that is not a whole number from 1 to 1024 throws ConfigError
// "Invalid environment variable: KOLVANE_ENGINE_THREADS ...".
int engine_threads();

}  // namespace ko
