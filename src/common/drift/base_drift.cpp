#include "common/drift/base_drift.hpp"

#include "common/drift/adwin.hpp"
#include "common/drift/ddm.hpp"
#include "common/drift/eddm.hpp"
#include "common/drift/fhddm.hpp"
#include "common/drift/hddm_a.hpp"
#include "common/drift/hddm_w.hpp"

KO_PERSIST_REGISTRY(BaseDrift, ADWIN, DDM, EDDM, FHDDM, HDDM_A, HDDM_W);

std::unique_ptr<BaseDrift> BaseDrift::deserialize(std::string const& buffer) {
    return ko::persist::load<BaseDrift>(buffer);
}
