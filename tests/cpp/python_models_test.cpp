// User Python models inside a program of the engine: the interpreter is
// started by the first model, the engine's Python modules are those compiled
// into this program.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pybind11/stl.h>

#include "algorithms/projections/random_projection.hpp"
#include "algorithms/python_hosted/python_ensemble_model.hpp"
#include "algorithms/python_hosted/python_model.hpp"
#include "common/interrupt.hpp"
#include "python_bindings.hpp"
#include "throwaway_postgres.hpp"

#include <pqxx/pqxx>

namespace py = pybind11;

namespace {

// Python source for the user classes of these tests, run once into a module: define_module returns
// early when the name is already registered, so each test can ask for it. Mean scores the summed
// features per record learned, or -1 before the first one. Keeps holds on to the very objects it
// is handed, after writing a key into the learned record. Keeper stores its base models twice, as
// the list and as its first element, so that object identity can be checked after a load.
const char* kUsers = R"(
class Mean:
    def __init__(self):
        self.n, self.total = 0, 0.0
    def learn_one(self, record):
        self.n += 1
        self.total += sum(record.numeric)
    def predict_one(self, record, result):
        result.set_score(self.total / self.n if self.n else -1.0)
    def __eq__(self, other):
        return (self.n, self.total) == (other.n, other.total)


class Keeps:
    def __init__(self):
        self.kept = []
    def learn_one(self, record):
        record.key = "learnt"
        self.kept.append(record)
    def predict_one(self, record, result):
        result.set_score(0.25)
        self.kept += [record, result]
    def __eq__(self, other):
        return True


class Keeper:
    def __init__(self, models):
        self.models = models
        self.first = models[0]
    def learn_one(self, record):
        pass
    def predict_one(self, record, result):
        pass
    def __eq__(self, other):
        return len(self.models) == len(other.models)
)";

// The values add up to a + 3, which is what Mean adds to its total for one record.
input_data three(float a) {
    input_data r;
    r.numeric = {a, 1.0f, 2.0f};
    return r;
}

TEST(PythonModel, FromAModuleCountsAndSetsThePath) {
    ko::testing::define_module("kolvane_user_models", kUsers);
    // The counter is shared by the whole process, so the test checks differences from this
    // starting value and not absolute counts.
    const int before = PythonModelBase::num_references;
    ::setenv("PYTHONPATH", "a:b", 1);
    {
        PythonModel model(3, "team", "kolvane_user_models", "Mean", "/data", "env");
        EXPECT_EQ(PythonModelBase::num_references, before + 1);
        // The directory is put together from the base path, the namespace and the environment
        // name, and goes in front of the entries that were already there.
        EXPECT_STREQ(std::getenv("PYTHONPATH"), "/data/virtualenvs/team.env/lib/python3.11/site-packages:a:b");
        EXPECT_EQ(model.get_dimensions().numeric_count, 3);
        {
            // The lock is taken just for the blocks that touch Python objects. The model calls
            // around them run without it, so the model has to take it for itself.
            py::gil_scoped_acquire gil;
            py::list path = py::module_::import("sys").attr("path");
            EXPECT_EQ(path[0].cast<std::string>(), "/data/virtualenvs/team.env/lib/python3.11/site-packages");
            // The environment's packages come first on sys.path, while the base path goes to the
            // end and cannot hide other modules.
            EXPECT_EQ(path[py::len(path) - 1].cast<std::string>(), "/data");
        }
        model.learn_one(three(3.0f));
        output::Output result;
        model.predict_one(three(0.0f), result);
        // One record was learned, with 3 + 1 + 2 = 6, so the mean is 6. The record given to
        // predict_one does not enter into it.
        EXPECT_FLOAT_EQ(result.score(), 6.0f);

        const auto loaded = Model::deserialize(model.serialize());
        // The loaded model counts as a reference of its own beside the first one.
        EXPECT_EQ(PythonModelBase::num_references, before + 2);
        EXPECT_TRUE(*loaded == model);
        // The serialized image is dropped once the user object has been rebuilt from it, so a
        // loaded model does not carry both.
        EXPECT_TRUE(dynamic_cast<PythonModel&>(*loaded).serialized_object.empty());
        std::unique_ptr<Model> copy(model.clone());
        // The copy moves on to a count of 2 and a total of 10, while the source stays at 1 and 6.
        // A user object shared between them would keep the two equal.
        copy->learn_one(three(1.0f));
        EXPECT_FALSE(*copy == model);
        // A load and a copy run the bring-up again, which adds nothing.
        EXPECT_STREQ(std::getenv("PYTHONPATH"), "/data/virtualenvs/team.env/lib/python3.11/site-packages:a:b");
        {
            py::gil_scoped_acquire gil;
            py::list path = py::module_::import("sys").attr("path");
            EXPECT_EQ(path.attr("count")("/data").cast<int>(), 1);
            EXPECT_EQ(path.attr("count")("/data/virtualenvs/team.env/lib/python3.11/site-packages").cast<int>(), 1);
        }
    }
    // The original, the loaded model and the copy have all been destroyed by the end of the block,
    // and each gave its reference back.
    EXPECT_EQ(PythonModelBase::num_references, before);
    ::unsetenv("PYTHONPATH");
}

// The user object is the model's own: a load and a copy make their own, and
// each goes with its model, with or without the interpreter lock held.
TEST(PythonModel, ItsUserObjectGoesWithIt) {
    ko::testing::define_module("kolvane_user_models", kUsers);
    // Declared outside the block so that they outlive the models. They hold weak references, which
    // do not keep the user objects alive.
    py::object first, copied;
    {
        PythonModel model(3, "team", "kolvane_user_models", "Mean", "/data", "env");
        std::unique_ptr<Model> copy(model.clone());
        // Declared after both models and so destroyed before them: the lock is already released
        // when the models free their user objects.
        py::gil_scoped_acquire gil;
        const py::module_ weakref = py::module_::import("weakref");
        first = weakref.attr("ref")(py::reinterpret_borrow<py::object>(model.user_object()));
        copied = weakref.attr("ref")(py::reinterpret_borrow<py::object>(dynamic_cast<PythonModel&>(*copy).user_object()));
        // Calling a weak reference gives the object while it lives and None afterwards.
        EXPECT_FALSE(first().is_none());
        EXPECT_FALSE(copied().is_none());
    }  // both freed with their models
    py::gil_scoped_acquire gil;
    EXPECT_TRUE(first().is_none());
    EXPECT_TRUE(copied().is_none());
    {
        PythonModel model(3, "team", "kolvane_user_models", "Mean", "/data", "env");
        first = py::module_::import("weakref").attr("ref")(py::reinterpret_borrow<py::object>(model.user_object()));
    }  // freed while this thread holds the interpreter lock
    EXPECT_TRUE(first().is_none());
    // These were declared before `gil` and would be destroyed after it has released the lock.
    // Emptying them here drops their Python references while the lock is still held.
    first = copied = py::object();
}

TEST(PythonModel, MissingClassesAndMethods) {
    ko::testing::define_module("kolvane_user_models", kUsers);
    // A missing class and a missing module both surface as the Python exception itself, not as an
    // error type of the engine.
    EXPECT_THROW(PythonModel(1, "team", "kolvane_user_models", "Nope", "", "env"), py::error_already_set);
    EXPECT_THROW(PythonModel(1, "team", "kolvane_no_such_module", "Mean", "", "env"), py::error_already_set);
}

// The engine's record and result are handed over without a copy; what user
// code keeps past the call becomes its own copy as the call left it.
TEST(PythonModel, WhatUserCodeKeepsIsItsOwnCopy) {
    ko::testing::define_module("kolvane_user_models", kUsers);
    PythonModel model(-1, "team", "kolvane_user_models", "Keeps", "", "env");
    {
        // The record and the result live in this inner block, so anything the user object kept
        // must survive their destruction.
        input_data record = three(1.0f);
        output::Output result;
        model.learn_one(record);
        EXPECT_EQ(record.key, "learnt") << "written during the call into the engine's record";
        model.predict_one(record, result);
        EXPECT_FLOAT_EQ(result.score(), 0.25f);
        // Changes both engine objects after the calls: a kept object that still pointed at them
        // would show 1000 values of -1 or a score of -1, not the state at the end of its call.
        record.numeric.assign(1000, -1.0f);
        result.set_score(-1.0f);
    }  // both freed

    py::gil_scoped_acquire gil;
    // A record that is a Python object already is handed over as that object.
    py::object owned = py::cast(three(5.0f));
    // The cast yields a reference to the C++ record inside `owned`, so its address leads back to
    // the existing Python object.
    model.learn_one(owned.cast<const input_data&>());

    const auto user = py::reinterpret_borrow<py::object>(model.user_object());
    py::list kept = user.attr("kept");
    // In order: the record from the first learn_one, the record and the result from predict_one,
    // and `owned` from the second learn_one.
    ASSERT_EQ(py::len(kept), 4u);
    for (int i : {0, 1}) {
        py::object record = kept[i];
        EXPECT_EQ(record.attr("numeric").cast<std::vector<float>>(), (std::vector<float>{1, 1, 2})) << i;
        EXPECT_EQ(record.attr("key").cast<std::string>(), "learnt") << i;
        // Growing the kept record to 1000 values makes it reallocate its storage, which works only
        // if it owns that storage. The result is resized below for the same reason.
        record.attr("numeric") = std::vector<float>(1000, 3.0f);
    }
    EXPECT_FALSE(py::object(kept[0]).is(kept[1])) << "one wrapper per call";
    py::object result = kept[2];
    EXPECT_FLOAT_EQ(result.attr("score")().cast<float>(), 0.25f);
    result.attr("resize_embeddings")(1000);
    EXPECT_TRUE(py::object(kept[3]).is(owned));
    // A change made through `owned` shows in the kept entry, because no copy was made of a record
    // that Python already owned.
    owned.attr("key") = "after";
    EXPECT_EQ(py::object(kept[3]).attr("key").cast<std::string>(), "after");
}

TEST(PythonEnsembleModel, AfterALoadTheUsersBaseIIsTheEnginesBaseI) {
    ko::testing::define_module("kolvane_user_models", kUsers);
    std::vector<std::shared_ptr<Model>> bases{std::make_shared<GaussianRandomProjection>(3),
                                              std::make_shared<GaussianRandomProjection>(3)};
    PythonEnsembleModel model(bases, "team", "kolvane_user_models", "Keeper", "", "env");
    // An ensemble needs at least one base model.
    EXPECT_THROW(PythonEnsembleModel({}, "team", "kolvane_user_models", "Keeper", "", "env"), std::runtime_error);

    const auto loaded = Model::deserialize(model.serialize());
    auto& back = dynamic_cast<PythonEnsembleModel&>(*loaded);
    ASSERT_EQ(back.base_models.size(), 2u);
    // As with the single model, the stored image of the bases is emptied once they have been
    // rebuilt.
    EXPECT_TRUE(back.serialized_base_models.empty());
    // Keeper compares just the number of its models, so this equality says little about the
    // weights; the identity checks below look at the bases themselves.
    EXPECT_TRUE(back == model);
    std::unique_ptr<Model> copy(model.clone());
    EXPECT_TRUE(*copy == model);

    py::gil_scoped_acquire gil;
    const auto user = py::reinterpret_borrow<py::object>(back.user_object());
    py::list models = user.attr("models");
    // pybind11 returns the existing Python object for a C++ instance it already knows, so `is`
    // holds only when both sides wrap the same base.
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_TRUE(py::object(models[i]).is(py::cast(back.base_models[i]))) << "base " << i;
    // Keeper reached this base by two paths before it was stored; after the load they must still
    // lead to one object and not to two copies.
    EXPECT_TRUE(py::object(user.attr("first")).is(py::object(models[0]))) << "one object per base";
    EXPECT_FALSE(py::object(models[0]).is(py::cast(model.base_models[0]))) << "the load's own bases";
    // Learning through the user's object reaches the engine's base.
    EXPECT_TRUE(py::cast<std::shared_ptr<Model>>(models[1]).get() == back.base_models[1].get());
}

// Ctrl-C (here a simulated SIGINT) ends the waits that give the interpreter
// lock back, on the thread that runs Python's signal handlers; the handler's
// KeyboardInterrupt is left set for the caller. Other threads wait on.
TEST(PythonModel, CtrlCEndsTheWaitsThatGiveTheLockBack) {
    ko::testing::load_binding_modules();  // tarvel installs the check
    py::gil_scoped_acquire gil;
    const auto interrupted_while_unlocked = [](auto&& wait) {
        // Marks a SIGINT as pending without sending one. Python's handler runs at the next signal
        // check, which here has to come from inside the wait.
        PyErr_SetInterrupt();
        bool ended = false;
        {
            py::gil_scoped_release unlocked;
            // The exception is caught before `unlocked` goes out of scope, so the lock is taken
            // back by the ordinary end of the block and the Python error can be examined after it.
            try {
                wait();
            } catch (const ko::interrupted&) {
                ended = true;
            }
        }
        const bool keyboard_interrupt = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0;
        // Clears the error so that the next use of the helper starts without one.
        PyErr_Clear();
        return ended && keyboard_interrupt;
    };
    EXPECT_TRUE(interrupted_while_unlocked([] { ko::sleep_interruptibly(std::chrono::seconds(60)); }));
    // The predicate stays false and nobody notifies the condition variable, so the interrupt is
    // the one thing that can end this wait.
    EXPECT_TRUE(interrupted_while_unlocked([] {
        std::mutex mutex;
        std::condition_variable never;
        std::unique_lock lock(mutex);
        try {
            ko::wait_interruptibly(never, lock, [] { return false; });
        } catch (const ko::interrupted&) {
            // Rethrown after the check, because the helper outside counts the wait as ended only
            // when it sees the exception itself.
            EXPECT_TRUE(lock.owns_lock()) << "the mutex is locked again for the caller";
            throw;
        }
    }));

    PyErr_SetInterrupt();
    bool slept = false;
    {
        // The main thread gives up the lock while it joins, so the other thread is free to take
        // it. The join also makes the plain bool readable afterwards.
        py::gil_scoped_release unlocked;
        std::thread other([&slept] {
            ko::sleep_interruptibly(std::chrono::milliseconds(120));
            slept = true;
        });
        other.join();
    }
    EXPECT_TRUE(slept) << "a thread that runs no signal handler sleeps on";
    EXPECT_EQ(PyErr_CheckSignals(), -1) << "the interrupt is still pending for the main thread";
    PyErr_Clear();
}

// Makes a directory usable as the host part of a connection URI, where a bare slash would end the
// host. The high and low four bits of a byte pick its two hex digits: '/' is 0x2F and becomes %2F,
// so "/tmp" turns into "%2Ftmp".
std::string percent_encoded(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        // std::isalnum is undefined for negative values, which a plain char can hold for bytes
        // above 127.
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out.push_back(ch);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Classes stored in the database as cloudpickle images, found by namespace,
// virtual environment and name.
TEST(PythonModel, ClassesFromTheDatabase) {
    ko::testing::load_binding_modules();
    ThrowawayPostgres server;
    pqxx::connection admin(server.conninfo());
    std::string image;
    {
        py::gil_scoped_acquire gil;
        py::dict scope;
        py::exec(R"(
import cloudpickle
class Stored:
    def __init__(self, *models):
        self.models = models
    def learn_one(self, record):
        pass
    def predict_one(self, record, result):
        result.set_score(41.5)
image = cloudpickle.dumps(Stored)
)", scope);
        image = scope["image"].cast<std::string>();
    }
    {
        pqxx::work tx(admin);
        tx.exec("CREATE TABLE virtual_envs (id serial PRIMARY KEY, name text, namespace text);"
                "CREATE TABLE python_objects (name text, user_id integer, namespace text, venv integer, type text,"
                " object bytea);"
                "INSERT INTO virtual_envs (name, namespace) VALUES ('env', 'team');");
        // Both rows hold the same image and differ in name and type, so a refusal of Helpers can
        // only come from its type. Their venv of 1 is the first id that the serial column of
        // virtual_envs hands out.
        tx.exec_params("INSERT INTO python_objects VALUES ('Stored', 1, 'team', 1, 'class', $1),"
                       " ('Helpers', 1, 'team', 1, 'module', $1)",
                       pqxx::binarystring(image));
        // Until the commit, other connections cannot see the tables or the rows.
        tx.commit();
    }
    // Of the variables set here, POSTGRES_DSN is the one that points at the throwaway server. They
    // stay set for the rest of the process.
    for (const char* name : {"KOLVANE_APP_DIR", "KAFKA_HOST", "KAFKA_SCHEMA_REGISTRY_HOST", "KOLVANE_DATA_DIR",
                             "KOLVANE_DEFAULT_BERT_MODEL", "PROTOBUF_INC_DIR", "GCLOUD_INC_DIR", "S3_ENDPOINT",
                             "S3_ACCESS_KEY_ID", "S3_SECRET_ACCESS_KEY"})
        ::setenv(name, "x", 1);
    ::setenv("S3_USE_SSL", "false", 1);
    ::setenv("RISINGWAVE_DSN", "postgresql://u@h:1/d", 1);
    ::setenv("POSTGRES_DSN",
             ("postgresql://kolvane@" + percent_encoded(server.socket_dir()) + ":5432/postgres").c_str(), 1);

    // With an empty module name the class is looked up in the database by namespace, environment
    // and class name.
    PythonModel model(2, "team", "", "Stored", "", "env");
    input_data r;
    r.numeric = {1.0f, 2.0f};
    output::Output result;
    model.predict_one(r, result);
    EXPECT_FLOAT_EQ(result.score(), 41.5f);
    // Stored accepts any number of constructor arguments, so one stored class can serve both the
    // single model and the ensemble.
    PythonEnsembleModel ensemble({std::make_shared<GaussianRandomProjection>(2)}, "team", "", "Stored", "", "env");
    ensemble.predict_one(r, result);

    // Returns the message of the runtime_error that building throws, or an empty string when
    // nothing is thrown, which then fails the comparison with the expected text.
    auto failure = [](auto&& build) -> std::string {
        try {
            build();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(failure([] { PythonModel(2, "team", "", "Missing", "", "env"); }), "Python object not found in DB");
    EXPECT_EQ(failure([] { PythonModel(2, "team", "", "Helpers", "", "env"); }),
              "PythonModel only supports class inputs from DB");
    // The ensemble makes the same check on the row's type but reports it under its own name.
    EXPECT_EQ(failure([] {
                  PythonEnsembleModel({std::make_shared<GaussianRandomProjection>(2)}, "team", "", "Helpers", "",
                                      "env");
              }),
              "PythonEnsembleModel only supports class inputs from DB");
}

}  // namespace
