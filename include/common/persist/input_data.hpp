#pragma once

#include "common/input_data.hpp"
#include "common/persist/persist.hpp"

// Models that buffer records store them with every field, in field order.
KO_PERSIST_EXTERNAL(input_data, &input_data::numeric, &input_data::categ, &input_data::text,
                    &input_data::images, &input_data::time_tick, &input_data::label, &input_data::key);
