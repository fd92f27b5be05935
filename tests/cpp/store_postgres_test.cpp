/*
 * Runs a PostgresStore and its text helpers against a private PostgreSQL server and checks
 * results, error texts and logged lines. One fixture owns the server and an admin connection for
 * the whole suite; its tests start from emptied tables, seed rows through the admin connection,
 * then read or write through a store with connections of its own. Hostile texts go through the
 * store's calls to show that they stay plain data. The connection text, digest and state parsing
 * tests use no database.
 */
#include "data_store/pg_store.hpp"

#include <cctype>
#include <climits>
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include "captured_lines.hpp"
#include "data_store/auth.hpp"
#include "throwaway_postgres.hpp"

namespace {

// Values that would change a statement if they were spliced into its text.
const std::vector<std::string> kHostileValues = {
    "' OR '1'='1", "x' OR 'a'='a' --", "\\", "\\'", "'; DROP TABLE users; --", "\"users\"", "$1", "",
};

// The tables the store reads, as the platform would have them (every column
// nullable, so that the null-column paths can be reached).
constexpr const char* kSchema = R"sql(
    CREATE TABLE virtual_envs (id serial PRIMARY KEY, name text, namespace text);
    CREATE TABLE python_objects (name text, user_id integer, namespace text, venv integer, type text, object bytea);
    CREATE TABLE pg_model_store (model_name text, version_name text, model_size bigint,
                                 created_at timestamptz DEFAULT clock_timestamp(),
                                 UNIQUE (model_name, version_name));
    CREATE TABLE model_metadata_table (model_name text, namespace text, process_config text);
    CREATE TABLE drift_configs (id text, namespace text, process_config text);
    CREATE TABLE users (id bigint, username text, email text, hashed_password text,
                        token_expiry_cutoff bigint, state text);
    CREATE TABLE api_keys (user_id integer, hashed_key text, revoked_at timestamptz, expire_at timestamptz);
    CREATE TABLE namespaces (name text, owner_id integer, shared_with integer[]);
)sql";

// Letters, digits and the marks - _ . pass through; other bytes become % and two hex digits, the
// high half first. A slash is 0x2F, so "/tmp/x" turns into "%2Ftmp%2Fx" and can stand as the host
// of a URL.
std::string percent_encoded(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        // The unsigned copy keeps bytes from 0x80 up positive: std::isalnum has no defined result
        // for other negative values, and the shift below must give an index from 0 to 15.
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

// The server and the admin connection are shared by the suite because starting a server per test
// would be slow to repeat, while the rows belong to one test at a time. Constraints and other
// schema changes outlive a test, since only rows and sequences are reset, so a test that alters a
// table has to undo it.
class PostgresStoreTest : public ::testing::Test {
protected:
    // The server comes first because the connection needs its conninfo. A failure to start or
    // connect leaves admin_ null and keeps the reason in start_error_, which SetUp then reports
    // for each fixture test.
    static void SetUpTestSuite() {
        try {
            server_ = new ThrowawayPostgres();
            admin_ = new pqxx::connection(server_->conninfo());
            // With nontransaction the schema takes effect at once, without a commit, so that store
            // connections opened later see the tables.
            pqxx::nontransaction tx(*admin_);
            tx.exec(kSchema);
        } catch (const std::exception& e) {
            start_error_ = e.what();
        }
    }
    // The connection is closed while its server still exists, hence this order. Both pointers may
    // be null after a failed start, which delete accepts.
    static void TearDownTestSuite() {
        delete admin_;
        delete server_;
        admin_ = nullptr;
        server_ = nullptr;
    }
    // A fatal failure here makes GoogleTest skip the test body, so the body never works with a
    // null admin_.
    void SetUp() override {
        if (admin_ == nullptr) GTEST_FAIL() << "no database for the store tests: " << start_error_;
        // RESTART IDENTITY sets the serial of virtual_envs back to 1. Tests rely on it when they
        // write venv ids 1, 2 and 3 into python_objects by hand.
        sql("TRUNCATE virtual_envs, python_objects, pg_model_store, model_metadata_table, drift_configs, users, "
            "api_keys, namespaces RESTART IDENTITY");
    }

    // The server is reached through a Unix socket, so the host is a folder path. Its slashes must
    // be encoded, or the URL would end its host at the first one and take the rest as the path.
    static std::string url() {
        return "postgresql://kolvane@" + percent_encoded(server_->socket_dir()) + ":5432/postgres";
    }

    // Runs one statement on the admin connection and commits it at once, so the store's
    // connections see the effect. The transaction object ends on return; libpqxx allows one open
    // transaction per connection, so callers can chain calls but not nest one inside another's
    // transaction.
    static pqxx::result sql(const std::string& text) {
        pqxx::nontransaction tx(*admin_);
        return tx.exec(text);
    }
    // Gives an SQL literal with its surrounding quotes, ready to be pasted into a seeding
    // statement. It opens a transaction on admin_ too, which works inside an argument of sql()
    // because arguments are evaluated before sql() opens its own.
    static std::string quoted(const std::string& value) {
        pqxx::nontransaction tx(*admin_);
        return tx.quote(value);
    }

    // The message of the std::runtime_error that `call` throws.
    template <class Call>
    static std::string runtime_error_of(Call&& call) {
        // Classes derived from std::runtime_error count as well. Other standard exceptions come
        // back with a lead-in text, and a call that returns gives "no exception", so a comparison
        // with an expected message fails in both cases and shows what happened.
        try {
            call();
        } catch (const std::runtime_error& e) {
            return e.what();
        } catch (const std::exception& e) {
            return std::string("another exception: ") + e.what();
        }
        return "no exception";
    }

    // Raw owning pointers, created in SetUpTestSuite and deleted in TearDownTestSuite. A null
    // admin_ is the sign that there is no usable database.
    static inline ThrowawayPostgres* server_ = nullptr;
    static inline pqxx::connection* admin_ = nullptr;
    static inline std::string start_error_;
};

// ---- connection text ----------------------------------------------------------------

TEST(ConnectionString, FromUrls) {
    // A missing part is still written, as ''. Values are decoded first and quoted afterwards, and
    // only where needed: d%27b%5Cc decodes to d'b\c and is written as 'd\'b\\c', while h%2Fdir
    // becomes a bare h/dir. A plus sign stays a plus sign, as p%20w+x shows.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"postgresql://u:p@db.example:5432/name", "host=db.example port=5432 dbname=name user=u password=p"},
        {"postgresql://u:p@db.example/name", "host=db.example port='' dbname=name user=u password=p"},
        {"postgresql://db.example:1/", "host=db.example port=1 dbname='' user='' password=''"},
        {"postgresql://us%40er:p%20w+x@h%2Fdir:7/d%27b%5Cc",
         "host=h/dir port=7 dbname='d\\'b\\\\c' user=us@er password='p w+x'"},
        // A value cannot add pairs of its own.
        {"postgresql://u:x%20host%3Devil@h:1/db", "host=h port=1 dbname=db user=u password='x host=evil'"},
        {"postgresql://u:%27%20host%3D%27evil@h:1/db",
         "host=h port=1 dbname=db user=u password='\\' host=\\'evil'"},
    };
    // The text overload and the parsed URL overload must agree on each case.
    for (const auto& [url, expected] : cases) {
        EXPECT_EQ(create_connection_string(std::string_view(url)), expected) << url;
        EXPECT_EQ(create_connection_string(boost::urls::url(url)), expected) << url;
    }
    // The difference from the accepted "/" case is the path: a lone slash gives an empty dbname,
    // but no path at all throws std::out_of_range. The next URL is refused because a raw space is
    // not valid in one.
    EXPECT_THROW(create_connection_string(std::string_view("postgresql://h:1")), std::out_of_range);
    EXPECT_ANY_THROW(create_connection_string(std::string_view("postgresql://h:1/a b")));
}

// ---- the pool -----------------------------------------------------------------------

TEST_F(PostgresStoreTest, PoolHandsOutConnectionsFirstInFirstOut) {
    // Both connections are held at once, so their backend pids must differ and can identify them
    // later. The second goes back before the first, which leaves the scope last. A
    // first-in-first-out pool then hands out second_pid before first_pid; a last-in-first-out one
    // would swap them.
    PostgresStore store{std::string_view(url())};
    int first_pid = 0;
    int second_pid = 0;
    {
        auto first = store.get_conn();
        auto second = store.get_conn();
        first_pid = first->backendpid();
        second_pid = second->backendpid();
        EXPECT_NE(first_pid, second_pid);
        second.reset();  // given back first
    }
    auto a = store.get_conn();
    auto b = store.get_conn();
    EXPECT_EQ(a->backendpid(), second_pid);
    EXPECT_EQ(b->backendpid(), first_pid);
    a.reset();
    b.reset();
    // The filter on client backends leaves out the server's background processes, which
    // pg_stat_activity lists too.
    EXPECT_EQ(sql("SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend'")[0][0].as<int>(),
              3);  // the two pooled ones and ours
}

TEST_F(PostgresStoreTest, ConnectionFailures) {
    // Nobody listens in an empty folder: libpq's error leaves the constructor.
    EXPECT_THROW(PostgresStore(std::string_view("postgresql://kolvane@%2Fnonexistent-folder:5432/postgres")),
                 pqxx::broken_connection);

    // A pooled connection that the server closed stays in the pool and fails
    // the next operation with the library's message.
    PostgresStore store{std::string_view(url())};
    // The admin session excludes its own pid, or it would end itself. The store exists by now, so
    // its pooled connections are among those closed.
    sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid() "
        "AND backend_type = 'client backend'");
    // The same lost connection surfaces in two ways: this method returns a status with code
    // kUnknown, while exist throws a std::runtime_error. Both carry the same prefix.
    const absl::StatusOr<std::string> version = store.get_latest_model_version("m");
    EXPECT_EQ(version.status().code(), absl::StatusCode::kUnknown);
    // rfind with position 0 can match only at the start, so this is a starts-with test. The tail
    // is left open because its wording belongs to the library.
    EXPECT_EQ(std::string(version.status().message()).rfind("Error while getting value: ", 0), 0u)
        << version.status();
    const std::string message = runtime_error_of([&] { store.exist({{"name", "x"}}, "name", "python_objects"); });
    EXPECT_EQ(message.rfind("Error while getting value: ", 0), 0u) << message;
}

// Eight threads make 25 rounds each on one store. Each round reads an object whose bytes include a
// zero and looks for a name that is absent, so mixed-up results between callers would lower the
// count.
TEST_F(PostgresStoreTest, ConcurrentCallers) {
    sql("INSERT INTO virtual_envs (name, namespace) VALUES ('venv', 'ns')");
    sql("INSERT INTO python_objects VALUES ('Model', 1, 'ns', 1, 'class', '\\x0001ff')");
    PostgresStore store{std::string_view(url())};
    std::vector<std::thread> threads;
    // Both vectors have their full size before the threads start and thread t writes only to slot
    // t, so no lock is needed. They are read after the joins.
    std::vector<int> good(8, 0);
    std::vector<std::set<int>> pids(8);
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop changes t while earlier threads
        // are running.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                {
                    // The inner block gives the connection back before the calls below ask for
                    // theirs, so a thread does not hold one connection while it waits for another.
                    auto conn = store.get_conn();
                    pids[t].insert(conn->backendpid());
                }
                const auto object = store.get_python_object("ns", "venv", "Model");
                if (object && object->object == std::string("\x00\x01\xff", 3) &&
                    !store.exist({{"name", "Other"}}, "name", "python_objects"))
                    ++good[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<int> all;
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(good[t], 25) << "thread " << t;
        all.insert(pids[t].begin(), pids[t].end());
    }
    // The 200 explicit checkouts may show at most 24 distinct backends. A store that opened a new
    // connection for each request would exceed that.
    EXPECT_LE(all.size(), 8u * 3) << "connections are reused";
}

// ---- generic queries ------------------------------------------------------------------

TEST_F(PostgresStoreTest, QueryText) {
    PostgresStore store{std::string_view(url())};
    // The table name is put in double quotes, while the column list goes in as given, which is
    // what lets "*" work.
    EXPECT_EQ(store.sql_get_query({{"username", "alice"}}, "*", "users"), "SELECT * FROM \"users\" WHERE  username=$1 ");
    // Conditions are numbered in key order, not in the order written: b is given first, yet a gets
    // $1. Parameters must be bound in that same order.
    EXPECT_EQ(store.sql_get_query({{"b", "2"}, {"a", "1"}}, "x", "t"), "SELECT x FROM \"t\" WHERE  a=$1 AND  b=$2 ");
    // Without conditions the text ends in WH. PostgreSQL reads such a trailing word as an alias of
    // the table, so the statement selects every row.
    EXPECT_EQ(store.sql_get_query({}, "x", "t"), "SELECT x FROM \"t\" WH");
    // Values never enter the text.
    EXPECT_EQ(store.sql_get_query({{"a", "' OR '1'='1"}}, "x", "t"), "SELECT x FROM \"t\" WHERE  a=$1 ");
}

TEST_F(PostgresStoreTest, GetAndExist) {
    // All 256 byte values, zero included, so that any treatment of the object as C text or as a
    // character encoding would show up as a difference.
    std::string every_byte;
    for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<char>(i));
    // Seeds three rows: 'a' with every byte, passed as hex to avoid escaping, 'nulled' with a null
    // object, and one whose name is the first hostile value and whose object is the single byte
    // 0x41, which is "A".
    sql("INSERT INTO python_objects (name, namespace, object) VALUES ('a', 'n', decode('" +
        [&] {
            std::string hex;
            static constexpr char kHex[] = "0123456789abcdef";
            for (const unsigned char c : every_byte) hex += {kHex[c >> 4], kHex[c & 15]};
            return hex;
        }() + "', 'hex')), ('nulled', 'n', NULL), ('' || " + quoted(kHostileValues[0]) + ", 'n', '\\x41')");
    PostgresStore store{std::string_view(url())};

    EXPECT_EQ(store.get({{"name", "a"}, {"namespace", "n"}}, "object", "python_objects"), every_byte);
    // No matching row is not an error for get: it returns an empty string. A null in a matching
    // row does throw, as checked below.
    EXPECT_EQ(store.get({{"name", "a"}, {"namespace", "m"}}, "object", "python_objects"), "");
    EXPECT_TRUE(store.exist({{"name", "a"}}, "name", "python_objects"));
    EXPECT_FALSE(store.exist({{"name", "b"}}, "name", "python_objects"));
    EXPECT_TRUE(store.exist({}, "name", "python_objects")) << "no conditions: every row";
    const std::string message = runtime_error_of([&] { store.get({{"name", "nulled"}}, "object", "python_objects"); });
    EXPECT_EQ(message.rfind("Error while getting value: ", 0), 0u) << message;
    // The message has to be longer than the prefix, so the cause must follow it.
    EXPECT_GT(message.size(), std::string("Error while getting value: ").size());
    // A value is data: it finds the row whose text it is, and nothing else.
    EXPECT_EQ(store.get({{"name", kHostileValues[0]}}, "object", "python_objects"), "A");
    for (const std::string& value : kHostileValues) {
        // The first hostile value is the name of a seeded row, so exist would rightly find it.
        if (value == kHostileValues[0]) continue;
        EXPECT_FALSE(store.exist({{"name", value}}, "name", "python_objects")) << value;
        EXPECT_EQ(store.get({{"namespace", value}}, "object", "python_objects"), "") << value;
    }
    // This query would itself throw if the table had been dropped, so it checks for the table as
    // well as for the absence of rows.
    EXPECT_EQ(sql("SELECT count(*) FROM users")[0][0].as<int>(), 0) << "the users table is still there";
}

// ---- stored Python objects, models and configurations -------------------------------------

TEST_F(PostgresStoreTest, PythonObjects) {
    // The serial gives these environments the ids 1, 2 and 3 in the order written. The objects
    // below refer to them by number, so reordering the rows changes which environment an object
    // belongs to.
    sql("INSERT INTO virtual_envs (name, namespace) VALUES ('venv', 'ns'), ('venv', 'other'), ('only-other', 'other')");
    sql("INSERT INTO python_objects VALUES "
        "('Model', 7, 'ns', 1, 'class', '\\x00ff10'), ('mod', 7, 'ns', 1, 'module', '\\x'), "
        "('Model', 7, 'other', 2, 'class', '\\x01'), ('InOther', 7, 'ns', 3, 'class', '\\x01'), "
        "('Capital', 7, 'ns', 1, 'Class', '\\x01'), ('NoBytes', 7, 'ns', 1, 'class', NULL), "
        "('NoType', 7, 'ns', 1, NULL, '\\x01')");
    PostgresStore store{std::string_view(url())};

    const auto model = store.get_python_object("ns", "venv", "Model");
    ASSERT_TRUE(model.has_value());
    EXPECT_EQ(model->name, "Model");
    EXPECT_EQ(model->namespace_name, "ns");
    // The field holds the id of the environment as text, not the name "venv" that was asked for.
    // The object of the same name in the other namespace gives "2".
    EXPECT_EQ(model->venv, "1");
    EXPECT_EQ(model->type, PythonObjectType::Class);
    EXPECT_EQ(model->object, std::string("\x00\xff\x10", 3));
    const auto other = store.get_python_object("other", "venv", "Model");
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->venv, "2");
    const auto mod = store.get_python_object("ns", "venv", "mod");
    ASSERT_TRUE(mod.has_value());
    EXPECT_EQ(mod->type, PythonObjectType::Module);
    // An empty bytea is a valid object with no bytes, unlike the null one of NoBytes, which
    // throws.
    EXPECT_EQ(mod->object, "");

    EXPECT_FALSE(store.get_python_object("ns", "venv", "Missing"));
    EXPECT_FALSE(store.get_python_object("nowhere", "venv", "Model"));
    // The InOther row has namespace 'ns' but points to environment 3, which belongs to 'other'.
    // Matching the object's own namespace is therefore not enough.
    EXPECT_FALSE(store.get_python_object("ns", "only-other", "InOther")) << "the venv must be of the namespace";
    for (const std::string& value : kHostileValues) {
        EXPECT_FALSE(store.get_python_object(value, "venv", "Model")) << value;
        EXPECT_FALSE(store.get_python_object("ns", value, "Model")) << value;
        EXPECT_FALSE(store.get_python_object("ns", "venv", value)) << value;
    }

    // The type text is case-sensitive: 'class' is accepted and 'Class' is not. This message comes
    // without the "Error while getting value" prefix.
    EXPECT_EQ(runtime_error_of([&] { store.get_python_object("ns", "venv", "Capital"); }), "Invalid PythonObjectType");
    // Null columns: the library's conversion error, without the prefix.
    for (const char* name : {"NoBytes", "NoType"}) {
        // The exception is caught by its own class here because the test pins the type as well as
        // the text. ADD_FAILURE lets the loop go on to the second name.
        try {
            store.get_python_object("ns", "venv", name);
            ADD_FAILURE() << name << ": no exception";
        } catch (const pqxx::conversion_error& e) {
            EXPECT_EQ(std::string(e.what()).find("Error while getting value"), std::string::npos) << e.what();
        }
    }
}

TEST_F(PostgresStoreTest, ModelVersions) {
    PostgresStore store{std::string_view(url())};
    store.set_model("m", "v1", 10);
    store.set_model("m", "v2", 20);
    // Writing an existing pair again replaces its size instead of adding a row. With v1 and v2 for
    // "m" and one row for each of the eight hostile values, the table ends up with ten rows.
    store.set_model("m", "v1", 11);
    for (const std::string& value : kHostileValues) store.set_model(value, value, 5);
    EXPECT_EQ(sql("SELECT model_size FROM pg_model_store WHERE model_name = 'm' AND version_name = 'v1'")[0][0]
                  .as<long>(),
              11);
    EXPECT_EQ(sql("SELECT count(*) FROM pg_model_store")[0][0].as<std::size_t>(), 2 + kHostileValues.size());

    const absl::StatusOr<std::string> latest = store.get_latest_model_version("m");
    ASSERT_TRUE(latest.ok()) << latest.status();
    // v1 was written last, but v2 stays the latest: changing the size of a version does not make
    // it newer.
    EXPECT_EQ(*latest, "v2");
    for (const std::string& value : kHostileValues) {
        const absl::StatusOr<std::string> hostile = store.get_latest_model_version(value);
        ASSERT_TRUE(hostile.ok()) << value << ": " << hostile.status();
        EXPECT_EQ(*hostile, value);
    }
    const absl::StatusOr<std::string> missing = store.get_latest_model_version("ghost");
    EXPECT_EQ(missing.status().code(), absl::StatusCode::kNotFound);
    EXPECT_EQ(missing.status().message(), "Model ghostnot found.");
    // A model that has a row but a null version is reported as kUnknown, which keeps it apart from
    // the kNotFound of a model without rows.
    sql("INSERT INTO pg_model_store (model_name, version_name, model_size) VALUES ('nulled', NULL, 1)");
    const absl::StatusOr<std::string> nulled = store.get_latest_model_version("nulled");
    EXPECT_EQ(nulled.status().code(), absl::StatusCode::kUnknown);
    EXPECT_EQ(std::string(nulled.status().message()).rfind("Error while getting value: ", 0), 0u) << nulled.status();

    // A refused write stores nothing and names its cause.
    sql("ALTER TABLE pg_model_store ADD CONSTRAINT positive CHECK (model_size > 0)");
    // Size 0 breaks the constraint just added; the rows already stored all have positive sizes, or
    // adding it would have failed. The helper catches the exception, so the DROP on the next line
    // still runs and later tests get the table without the constraint.
    const std::string refused = runtime_error_of([&] { store.set_model("m", "v4", 0); });
    sql("ALTER TABLE pg_model_store DROP CONSTRAINT positive");
    EXPECT_EQ(refused.rfind("Error while setting value: ", 0), 0u) << refused;
    EXPECT_EQ(sql("SELECT count(*) FROM pg_model_store WHERE version_name = 'v4'")[0][0].as<int>(), 0);
}

TEST_F(PostgresStoreTest, ProcessConfigurations) {
    // The columns are name first and namespace second, the reverse of the arguments of the calls
    // below. One name in two namespaces shows that both take part in the lookup.
    sql("INSERT INTO model_metadata_table VALUES ('m', 'ns', '{\"a\":1}'), ('m', 'other', '{\"b\":2}'), "
        "('nulled', 'ns', NULL)");
    sql("INSERT INTO drift_configs VALUES ('d', 'ns', '{\"c\":3}'), ('nulled', 'ns', NULL)");
    PostgresStore store{std::string_view(url())};
    EXPECT_EQ(store.get_model_config_json("ns", "m"), "{\"a\":1}");
    EXPECT_EQ(store.get_model_config_json("other", "m"), "{\"b\":2}");
    // An absent configuration yields an empty string, while a row with a null configuration
    // throws, as the end of the test checks for both tables.
    EXPECT_EQ(store.get_model_config_json("third", "m"), "");
    EXPECT_EQ(store.get_drift_config_json("ns", "d"), "{\"c\":3}");
    EXPECT_EQ(store.get_drift_config_json("other", "d"), "");
    for (const std::string& value : kHostileValues) {
        EXPECT_EQ(store.get_model_config_json(value, "m"), "") << value;
        EXPECT_EQ(store.get_model_config_json("ns", value), "") << value;
        EXPECT_EQ(store.get_drift_config_json(value, "d"), "") << value;
        EXPECT_EQ(store.get_drift_config_json("ns", value), "") << value;
    }
    for (const std::string& message : {runtime_error_of([&] { store.get_model_config_json("ns", "nulled"); }),
                                       runtime_error_of([&] { store.get_drift_config_json("ns", "nulled"); })})
        EXPECT_EQ(message.rfind("Error while getting value: ", 0), 0u) << message;
}

// ---- users, namespaces and API keys --------------------------------------------------------

constexpr const char* kState =
    R"({"default_namespace": "home", "tos_accepted": true, "tos_accepted_version": 3, "roles": ["admin", "dev"]})";

TEST_F(PostgresStoreTest, Users) {
    // Three users: one with a full state, one named by a hostile value with an empty state object,
    // and one whose state is cut off after the opening brace, so that parsing it fails.
    sql(std::string("INSERT INTO users VALUES (1, 'alice', 'a@x', 'h', 4102444800, ") + quoted(kState) +
        "), (2, " + quoted(kHostileValues[0]) + ", 'q@x', 'h', 0, '{}'), (3, 'bad-state', 'b@x', 'h', 0, '{')");
    PostgresStore store{std::string_view(url())};

    const auto alice = store.get_user("alice");
    ASSERT_TRUE(alice.has_value());
    EXPECT_EQ(alice->id, 1);
    EXPECT_EQ(alice->username, "alice");
    EXPECT_EQ(alice->email, "a@x");
    EXPECT_EQ(alice->token_expiry_cutoff, 4102444800) << "past 2^31 - 1";
    EXPECT_EQ(alice->state.default_namespace, "home");
    EXPECT_TRUE(alice->state.tos_accepted);
    EXPECT_EQ(alice->state.tos_accepted_version, 3);
    EXPECT_EQ(alice->state.roles, (std::vector<std::string>{"admin", "dev"}));

    const auto quote_user = store.get_user(kHostileValues[0]);
    ASSERT_TRUE(quote_user.has_value());
    EXPECT_EQ(quote_user->id, 2);
    EXPECT_FALSE(quote_user->state.tos_accepted) << "absent keys leave the defaults";
    EXPECT_EQ(quote_user->state.tos_accepted_version, 0);
    for (const std::string& value : kHostileValues)
        if (value != kHostileValues[0]) {
            EXPECT_FALSE(store.get_user(value)) << value;
        }
    EXPECT_FALSE(store.get_user("nobody"));

    // The row is found but its state cannot be parsed; get_user reports this with the same prefix
    // as a failed read.
    const std::string bad_state = runtime_error_of([&] { store.get_user("bad-state"); });
    EXPECT_EQ(bad_state.rfind("Error while getting value: ", 0), 0u) << bad_state;

    sql("UPDATE users SET state = NULL WHERE id = 1");
    // Created right before the call so that it holds only the lines which that call logs. The null
    // column is logged without the prefix and thrown with it.
    CapturedLines lines;
    EXPECT_EQ(runtime_error_of([&] { store.get_user("alice"); }),
              "Error while getting value: Column \"state\" is null");
    EXPECT_EQ(lines.lines(), std::vector<std::string>{"err: Column \"state\" is null"});
}

TEST_F(PostgresStoreTest, UserRows) {
    PostgresStore store{std::string_view(url())};
    const std::vector<std::string> columns = {"id", "username", "email", "hashed_password", "token_expiry_cutoff",
                                              "state"};
    // One null column at a time, then all of them: the first in column order decides.
    std::vector<std::pair<std::string, std::string>> cases;  // SET clause, expected column
    for (const std::string& column : columns) cases.emplace_back(column + " = NULL", column);
    // The clause lists state first, but the expected column is id: the order of the table's
    // columns counts, not the order of the assignments.
    cases.emplace_back("state = NULL, email = NULL, id = NULL", "id");
    for (const auto& [set, column] : cases) {
        sql("TRUNCATE users");
        sql("INSERT INTO users VALUES (5, 'u', 'e', 'h', 1, '{}')");
        sql("UPDATE users SET " + set);
        pqxx::result rows = sql("SELECT * FROM users");
        // A new capture in each round keeps the lines of earlier cases out of the comparison.
        CapturedLines lines;
        const std::string expected = "Column \"" + column + "\" is null";
        EXPECT_EQ(runtime_error_of([&] { store._get_user_from_q_result(rows); }), expected) << set;
        EXPECT_EQ(lines.lines(), std::vector<std::string>{"err: " + expected}) << set;
    }
    // An id beyond 32 bits is refused; a cutoff is read as 64 bits.
    sql("TRUNCATE users");
    // The id column is a bigint, so the server accepts 3000000000, and the refusal comes from the
    // conversion to the narrower field, whose largest value is 2147483647.
    sql("INSERT INTO users VALUES (3000000000, 'u', 'e', 'h', 9000000000000, '{}')");
    pqxx::result wide = sql("SELECT * FROM users");
    EXPECT_ANY_THROW(store._get_user_from_q_result(wide));
    // Only the id changes, so the same large cutoff is now read in full. A negative id is
    // accepted.
    sql("UPDATE users SET id = -7");
    pqxx::result fine = sql("SELECT * FROM users");
    const UserInDB user = store._get_user_from_q_result(fine);
    EXPECT_EQ(user.id, -7);
    EXPECT_EQ(user.token_expiry_cutoff, 9000000000000);
}

TEST_F(PostgresStoreTest, ApiKeys) {
    // Bob has no email, so a valid key of his leads to a row that cannot be read.
    sql(std::string("INSERT INTO users VALUES (1, 'alice', 'a@x', 'h', 0, ") + quoted(kState) +
        "), (2, 'bob', NULL, 'h', 0, '{}')");
    // Stores the digest of the key, as the lookup expects. The two time arguments are pasted in as
    // SQL expressions, which is why callers can pass NULL or now() with an interval.
    const auto key_row = [](const std::string& key, int user, const std::string& revoked, const std::string& expire) {
        sql("INSERT INTO api_keys VALUES (" + std::to_string(user) + ", '" + ko::auth::sha256Hex(key) + "', " +
            revoked + ", " + expire + ")");
    };
    key_row("forever", 1, "NULL", "NULL");
    key_row("later", 1, "NULL", "now() + interval '1 day'");
    key_row("revoked", 1, "now()", "NULL");
    key_row("expired", 1, "NULL", "now() - interval '1 second'");
    key_row("bobs", 2, "NULL", "NULL");
    // This row holds a raw text where a digest belongs. Looking that text up must fail, because it
    // is hashed before the comparison.
    sql("INSERT INTO api_keys VALUES (1, " + quoted(kHostileValues[0]) + ", NULL, NULL)");
    PostgresStore store{std::string_view(url())};

    for (const std::string key : {"forever", "later"}) {
        const auto user = store.get_user_for_active_api_key(key);
        ASSERT_TRUE(user.has_value()) << key;
        EXPECT_EQ(user->username, "alice");
        EXPECT_EQ(user->state.roles, (std::vector<std::string>{"admin", "dev"}));
    }
    // Revoked, expired and unknown keys all give an empty result rather than an error, so a caller
    // cannot tell them apart.
    for (const std::string key : {"revoked", "expired", "unknown", ""})
        EXPECT_FALSE(store.get_user_for_active_api_key(key)) << key;
    for (const std::string& key : kHostileValues) EXPECT_FALSE(store.get_user_for_active_api_key(key)) << key;
    // The key itself is never compared: only its digest.
    EXPECT_FALSE(store.get_user_for_active_api_key(ko::auth::sha256Hex("forever")));

    CapturedLines lines;
    // Unlike get_user, this method passes on the row reader's message without a prefix.
    EXPECT_EQ(runtime_error_of([&] { store.get_user_for_active_api_key("bobs"); }), "Column \"email\" is null");
    EXPECT_EQ(lines.lines(), std::vector<std::string>{"err: Column \"email\" is null"});
}

TEST_F(PostgresStoreTest, NamespaceAccess) {
    // The array column lists the ids that share a namespace besides its owner. It is filled for
    // 'team', empty for 'solo' and null for 'open'.
    sql("INSERT INTO namespaces VALUES ('team', 1, '{2,3}'), ('solo', 4, '{}'), ('open', 5, NULL), (" +
        quoted(kHostileValues[0]) + ", 9, '{}')");
    PostgresStore store{std::string_view(url())};
    // Access is decided by the id; the name is a filler that matches no seeded value.
    const auto user = [](int id) {
        UserInDB u;
        u.id = id;
        u.username = "ignored";
        return u;
    };
    // A null sharing list does not lock out the owner (5 on 'open') and does not let others in (1
    // on 'open'). A namespace without a row gives false instead of an error.
    const std::vector<std::tuple<int, std::string, bool>> cases = {
        {1, "team", true}, {2, "team", true}, {3, "team", true}, {4, "team", false},
        {4, "solo", true}, {1, "solo", false}, {5, "open", true}, {1, "open", false},
        {1, "nowhere", false}, {9, kHostileValues[0], true},
    };
    for (const auto& [id, name, expected] : cases)
        EXPECT_EQ(store.has_access_to_namespace(user(id), name), expected) << id << " " << name;
    for (const std::string& value : kHostileValues)
        if (value != kHostileValues[0]) {
            EXPECT_FALSE(store.has_access_to_namespace(user(1), value)) << value;
        }
}

// ---- digests and state text ----------------------------------------------------------------

TEST(Sha256Hex, Vectors) {
    // The lengths matter. The 56-byte text no longer fits one 64-byte block once the padding bit
    // and the 8-byte length are added, and a million bytes fill exactly 15625 blocks before
    // padding. The last input contains a zero byte, so its length has to be given explicitly.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
    };
    // The size labels a failure because one of the inputs is a million characters long.
    for (const auto& [input, digest] : cases) EXPECT_EQ(ko::auth::sha256Hex(input), digest) << input.size();
}

TEST(UserStateText, Reads) {
    const UserState plain = parse_user_state(kState);
    const std::vector<std::string> same = {
        R"({"roles":["admin","dev"],"tos_accepted_version":3,"tos_accepted":true,"default_namespace":"home"})",
        "\x01{ // a comment\n \"default_namespace\" /* here */ : \"home\",\"extra\": {\"a\": [1, {\"b\": null}], "
        "\"c\": -1.5e3}, \"tos_accepted\":true,\x1f\"tos_accepted_version\":3,\"more\":[],\"roles\":[\"admin\","
        "\"dev\"], \"last\": false}\t",
        R"({"default_namespace":"h\u006fme","tos_accepted":false,"tos_accepted":true,"tos_accepted_version":3,"roles":["admin","d\u0065v"]})",
    };
    for (const std::string& text : same) {
        const UserState state = parse_user_state(text);
        EXPECT_EQ(state.default_namespace, plain.default_namespace) << text;
        EXPECT_EQ(state.tos_accepted, plain.tos_accepted) << text;
        EXPECT_EQ(state.tos_accepted_version, plain.tos_accepted_version) << text;
        EXPECT_EQ(state.roles, plain.roles) << text;
    }
    EXPECT_EQ(parse_user_state(R"({"default_namespace":"\u00e9\ud83d\ude00\n\"\\"})").default_namespace,
              "\xc3\xa9\xf0\x9f\x98\x80\n\"\\");
    // The lowest 32-bit value is accepted, while 2147483648, one above the highest, is in the
    // refused list below.
    EXPECT_EQ(parse_user_state(R"({"tos_accepted_version":-2147483648})").tos_accepted_version, INT32_MIN);

    // Known keys must have their exact type, with no conversion from text or fractions. The text
    // must be one complete object: other roots, trailing text or commas, unknown escapes and
    // unclosed comments all throw a std::runtime_error.
    const std::vector<std::string> refused = {
        R"({"tos_accepted":"true"})",           R"({"tos_accepted_version":2147483648})",
        R"({"tos_accepted_version":1.5})",      R"({"tos_accepted_version":"3"})",
        R"({"roles":[1]})",                     R"({"roles":"admin"})",
        R"({"default_namespace":null})",        R"({"a":1} x)",
        R"({"a":1)",                            R"({"a":[1,}])",
        R"([])",                                "",
        R"({"default_namespace":"\x"})",        R"({"a":1,})",
        R"({"a" 1})",                           "{/* open",
    };
    for (const std::string& text : refused) EXPECT_THROW(parse_user_state(text), std::runtime_error) << text;
}

}  // namespace
