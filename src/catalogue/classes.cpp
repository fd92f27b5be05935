// The registries that loading through a hierarchy's base searches by id, one
// per class list. Each base declares its registry (KO_PERSIST_BASE); only the
// catalogue, which knows every class, defines them, so a program that loads
// through a base links the catalogue.
#include "catalogue/classes.hpp"

KO_PERSIST_REGISTRY_OF(Model, ko::catalogue::ModelClasses);
KO_PERSIST_REGISTRY_OF(PreProcessor, ko::catalogue::PreProcessorClasses);
KO_PERSIST_REGISTRY_OF(ko::algo::metrics::Metric, ko::catalogue::MetricClasses);
KO_PERSIST_REGISTRY_OF(BaseDrift, ko::catalogue::DriftClasses);
KO_PERSIST_REGISTRY_OF(Bandit, ko::catalogue::BanditClasses);
KO_PERSIST_REGISTRY_OF(ContextualBandit, ko::catalogue::ContextualBanditClasses);
