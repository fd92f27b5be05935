#pragma once

#include <memory>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace ko::llama {

// The engine of a class that stores only the settings the engine is built
// from (a model id, a token limit): the slot builds the engine from them when
// the object is made or loaded (build()) and builds a new one for a copy. It
// is not stored and takes no part in equality: the owner's stored members are
// these settings, and two owners with equal settings have equal engines.
// Each object owns its engine alone: an engine holds a library context that
// serves one caller at a time.
//
// Holds no engine in an object made for the loader until build().
template <class Engine, class... Settings>
class EngineSlot {
public:
    EngineSlot() = default;
    // An engine of its own, built from other's settings; none when other has none.
    EngineSlot(const EngineSlot& other) {
        if (other.engine_) std::apply([this](const Settings&... s) { build(s...); }, other.settings_);
    }
    EngineSlot& operator=(const EngineSlot&) = delete;

    // Builds the engine from `settings`, after releasing any earlier one (so
    // that two models are never held at once). Throws what the engine's
    // constructor throws, leaving no engine.
    Engine& build(const Settings&... settings) {
        engine_.reset();
        settings_ = std::tuple<Settings...>(settings...);
        engine_ = std::make_unique<Engine>(settings...);
        return *engine_;
    }

    // The engine; std::logic_error for an object that was neither built nor loaded.
    Engine& operator*() const {
        if (!engine_) throw std::logic_error("no engine: the object was neither built nor loaded");
        return *engine_;
    }
    Engine* operator->() const { return &**this; }
    // The engine, or null.
    Engine* get() const { return engine_.get(); }
    explicit operator bool() const { return engine_ != nullptr; }

private:
    std::tuple<Settings...> settings_;
    std::unique_ptr<Engine> engine_;
};

}  // namespace ko::llama
