#include "boosting/saved_models/saved_model.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "boosting/saved_models/byte_stream.hpp"
#include "geometry/geometry_model.hpp"

namespace tessel {

namespace {

constexpr std::string_view kMagic = "TESSELMD";
// Version 2 added the early-stopping scores after the geometry model;
// version 1 payloads still load, with both scores empty. Version 3 added the
// side each split sends missing values to (after every node's value) and the
// geometry model's column medians (after its scales); older payloads load with
// missing values sent right, as their trees did, and filled with the column
// means, which whiten to 0. Version 4 added the settings leaf_values,
// l2_regularization and min_hessian_in_leaf at the end of the settings; older
// payloads load with their defaults, which only training reads. Version 5
// added the setting importance_type after them, and every node's training
// cover and split gain (after the side of its missing values); older payloads
// load with the default importance type and with covers and gains of 0, which
// contributions refuse and gain importances replace by the trees' own shares.
// Version 6 stores the settings by name, so that a setting added later loads
// with its default; drops each tree's copy of the feature list; stores the
// geometry's partition tree as apply reads it (see write_partition_tree); and
// keeps the training state (early-stopping scores, traces, whitened rows,
// partition ids, training predictions) only when keep_training_data asks for
// it, behind a flag after the geometry model. Versions 1 to 5 always hold it.
// Version 7 adds the categorical columns with their categories (after the
// feature list) and, after every node (boosting trees: after its gain; the
// geometry's partition tree: after its first child, flagged), the bit set of
// the categories a split sends left, empty for a split on a threshold. Older
// payloads load with no categorical column.
constexpr uint32_t kFormatVersion = 7;
// Settings rows that versions 1 to 3, 4 and 5 hold by position: the table's
// first rows. Rows after them are stored by name only.
constexpr int kSettingsBeforeVersion4 = 36;
constexpr int kSettingsOfVersion4 = 39;
constexpr int kSettingsOfVersion5 = 40;
constexpr uint32_t kOldestVersion = 1;
// The version from which settings are stored by name and the training state
// only on request.
constexpr uint32_t kCompactVersion = 6;
// The version from which categorical columns and category splits are stored.
constexpr uint32_t kCategoriesVersion = 7;
// Words of a category bit set: 255 categories take 8.
constexpr std::size_t kMostCategoryWords = (zelm::kMostCategories + 31) / 32;

enum class EngineKind : uint8_t { Regressor = 1, Classifier = 2, Multiclass = 3 };

[[noreturn]] void corrupted(const std::string& what) {
  throw std::invalid_argument("Saved model is corrupted: " + what);
}

void write_field(ByteWriter& w, int32_t v) { w.i32(v); }
void write_field(ByteWriter& w, double v) { w.f64(v); }
void write_field(ByteWriter& w, bool v) { w.boolean(v); }
void write_field(ByteWriter& w, const std::string& v) { w.text(v); }
void read_field(ByteReader& r, int32_t& v) { v = r.i32(); }
void read_field(ByteReader& r, double& v) { v = r.f64(); }
void read_field(ByteReader& r, bool& v) { v = r.boolean(); }
void read_field(ByteReader& r, std::string& v) { v = r.text(); }

// The type of a setting stored by name, so that a value is never read as
// another type.
uint8_t field_tag(int32_t) { return 1; }
uint8_t field_tag(double) { return 2; }
uint8_t field_tag(bool) { return 3; }
uint8_t field_tag(const std::string&) { return 4; }

// Every setting as name, type and value, in the order of the settings table.
// Values are stored as they were set, unchecked: a model saved under wider
// ranges still loads.
void write_config(ByteWriter& w, const TesselConfig& c) {
  int count = 0;
  config_settings(count);
  w.u64(static_cast<uint64_t>(count));
#define TESSEL_WRITE_SETTING(type, name, default_value, valid, position, doc) \
  w.text(#name);                                                              \
  w.u8(field_tag(c.name));                                                    \
  write_field(w, c.name);
  TESSEL_CONFIG_SETTINGS(TESSEL_WRITE_SETTING)
#undef TESSEL_WRITE_SETTING
}

template <class T>
void read_tagged(ByteReader& r, T& v, const std::string& name) {
  const uint8_t tag = r.u8();
  if (tag != field_tag(v)) {
    corrupted("setting " + name + " has type tag " + std::to_string(tag) + ", expected " +
              std::to_string(field_tag(v)));
  }
  read_field(r, v);
}

// Reads the value of the setting `name` into c; false when no setting has that name.
bool read_named_setting(ByteReader& r, TesselConfig& c, const std::string& name) {
#define TESSEL_READ_NAMED_SETTING(type, setting, default_value, valid, position, doc) \
  if (name == #setting) {                                                             \
    read_tagged(r, c.setting, name);                                                  \
    return true;                                                                      \
  }
  TESSEL_CONFIG_SETTINGS(TESSEL_READ_NAMED_SETTING)
#undef TESSEL_READ_NAMED_SETTING
  return false;
}

// A setting the payload leaves out keeps its default; one this build does not
// know is refused, since it may change what the model computes.
TesselConfig read_named_config(ByteReader& r) {
  TesselConfig c;
  // A stored setting takes at least a name length, one name byte, a tag and a bool.
  const std::size_t count = r.count(8 + 1 + 1 + 1, "setting");
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = r.text();
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
      corrupted("setting " + name + " is stored twice");
    }
    if (!read_named_setting(r, c, name)) {
      throw std::invalid_argument("Saved model has the setting \"" + name +
                                  "\", which this build does not know");
    }
    seen.push_back(std::move(name));
  }
  return c;
}

// The settings a payload of versions 1 to 5 holds, in table order; the rest keep
// their defaults.
TesselConfig read_positional_config(ByteReader& r, uint32_t version) {
  TesselConfig c;
  const int stored = version >= 5   ? kSettingsOfVersion5
                     : version == 4 ? kSettingsOfVersion4
                                    : kSettingsBeforeVersion4;
  int row = 0;
#define TESSEL_READ_SETTING(type, name, default_value, valid, position, doc) \
  if (row++ < stored) read_field(r, c.name);
  TESSEL_CONFIG_SETTINGS(TESSEL_READ_SETTING)
#undef TESSEL_READ_SETTING
  return c;
}

// Settings are stored unchecked, since only training reads most of them; one
// that a query of the loaded model reads must hold one of its names, or that
// query would refuse a model the loader accepted.
void check_query_settings(const TesselConfig& c) {
  try {
    canonical_choice("importance_type", c.importance_type);
  } catch (const std::invalid_argument& e) {
    corrupted(e.what());
  }
}

TesselConfig read_config(ByteReader& r, uint32_t version) {
  TesselConfig c =
      version >= kCompactVersion ? read_named_config(r) : read_positional_config(r, version);
  check_query_settings(c);
  return c;
}

void write_category_set(ByteWriter& w, const std::vector<uint32_t>& words) {
  w.u8(static_cast<uint8_t>(words.size()));
  for (const uint32_t word : words) w.u32(word);
}

std::vector<uint32_t> read_category_set(ByteReader& r) {
  const std::size_t n = r.u8();
  if (n > kMostCategoryWords) {
    corrupted("a category split has " + std::to_string(n) + " words, at most " +
              std::to_string(kMostCategoryWords) + " are possible");
  }
  std::vector<uint32_t> words(n);
  for (uint32_t& word : words) word = r.u32();
  return words;
}

// Only what prediction reads: the nodes, importances and counts. The bin-edge
// cache is a training aid and is not kept.
void write_tree(ByteWriter& w, const zelm::PartitionTree& t) {
  w.i32(t.n_features);
  w.i32(t.n_leaves);
  w.i32(t.n_bins);
  w.boolean(t.fitted);
  w.doubles(t.feature_importances);
  w.u64(t.nodes.size());
  for (const zelm::TreeNode& n : t.nodes) {
    w.i32(n.feature);
    w.f64(n.threshold);
    w.boolean(n.is_binary_split);
    w.i32(n.left);
    w.i32(n.right);
    w.boolean(n.is_leaf);
    w.i32(n.leaf_id);
    w.f64(n.value);
    w.boolean(n.missing_left);
    w.f64(n.cover);
    w.f64(n.gain);
    write_category_set(w, n.left_categories);
  }
}

constexpr std::size_t kOldNodeBytes = 4 + 8 + 1 + 4 + 4 + 1 + 4 + 8;

std::size_t node_bytes(uint32_t version) {
  return kOldNodeBytes + (version >= 3 ? 1 : 0) + (version >= 5 ? 16 : 0) +
         (version >= kCategoriesVersion ? 1 : 0);
}

// A tree walks from node 0 to a leaf; every split must point forward to a
// sibling pair inside the array and test a column that predictions will have,
// and every leaf carries one of the tree's leaf ids.
void check_tree(const zelm::PartitionTree& t, int n_columns, const char* owner) {
  if (!t.fitted || t.nodes.empty()) corrupted(std::string(owner) + " tree is not fitted");
  const int size = static_cast<int>(t.nodes.size());
  for (int i = 0; i < size; ++i) {
    const zelm::TreeNode& n = t.nodes[i];
    if (n.is_leaf) {
      // apply answers leaf ids as partition ids: each must be one of the tree's.
      if (n.leaf_id < 0 || n.leaf_id >= t.n_leaves) {
        corrupted(std::string(owner) + " tree leaf " + std::to_string(i) + " has id " +
                  std::to_string(n.leaf_id) + " of " + std::to_string(t.n_leaves));
      }
      continue;
    }
    if (n.feature < 0 || n.feature >= n_columns) {
      corrupted(std::string(owner) + " tree splits on column " + std::to_string(n.feature) +
                " of " + std::to_string(n_columns));
    }
    if (n.left <= i || n.left >= size - 1 || n.right != n.left + 1) {
      corrupted(std::string(owner) + " tree node " + std::to_string(i) + " has invalid children");
    }
  }
}

zelm::PartitionTree read_tree(ByteReader& r, int n_columns, const char* owner, uint32_t version) {
  zelm::PartitionTree t;
  t.n_features = r.i32();
  t.n_leaves = r.i32();
  t.n_bins = r.i32();
  t.fitted = r.boolean();
  t.feature_importances = r.doubles();
  t.nodes.resize(r.count(node_bytes(version), "tree node"));
  for (zelm::TreeNode& n : t.nodes) {
    n.feature = r.i32();
    n.threshold = r.f64();
    n.is_binary_split = r.boolean();
    n.left = r.i32();
    n.right = r.i32();
    n.is_leaf = r.boolean();
    n.leaf_id = r.i32();
    n.value = r.f64();
    if (version >= 3) n.missing_left = r.boolean();
    if (version >= 5) {
      n.cover = r.f64();
      n.gain = r.f64();
    }
    if (version >= kCategoriesVersion) n.left_categories = read_category_set(r);
  }
  check_tree(t, n_columns, owner);
  return t;
}

// The geometry's partition tree as apply reads it (from version 6): per node a
// flag byte, then a leaf's id, or a split's column, threshold and first child.
// Its leaf values (means of the geometry target), importances, covers and gains
// served only its fit; a loaded one has values of 0 and no importances.
enum PartitionNodeFlags : uint8_t {
  kLeaf = 1,
  kBinarySplit = 2,
  kMissingLeft = 4,
  kCategories = 8
};

void write_partition_tree(ByteWriter& w, const zelm::PartitionTree& t) {
  w.i32(t.n_features);
  w.i32(t.n_leaves);
  w.i32(t.n_bins);
  w.u64(t.nodes.size());
  for (const zelm::TreeNode& n : t.nodes) {
    const bool categories = !n.is_leaf && n.is_categorical_split();
    w.u8((n.is_leaf ? kLeaf : 0) | (n.is_binary_split ? kBinarySplit : 0) |
         (n.missing_left ? kMissingLeft : 0) | (categories ? kCategories : 0));
    if (n.is_leaf) {
      w.i32(n.leaf_id);
      continue;
    }
    w.i32(n.feature);
    w.f64(n.threshold);
    w.i32(n.left);
    if (categories) write_category_set(w, n.left_categories);
  }
}

zelm::PartitionTree read_partition_tree(ByteReader& r, int n_columns, uint32_t version) {
  zelm::PartitionTree t;
  t.n_features = r.i32();
  t.n_leaves = r.i32();
  t.n_bins = r.i32();
  t.fitted = true;
  t.nodes.resize(r.count(1 + 4, "partition tree node"));  // a leaf takes 5 bytes
  for (zelm::TreeNode& n : t.nodes) {
    const uint8_t flags = r.u8();
    const uint8_t known =
        kLeaf | kBinarySplit | kMissingLeft | (version >= kCategoriesVersion ? kCategories : 0);
    if ((flags & ~known) != 0) {
      corrupted("partition tree node has flags " + std::to_string(flags));
    }
    n.is_leaf = (flags & kLeaf) != 0;
    n.is_binary_split = (flags & kBinarySplit) != 0;
    n.missing_left = (flags & kMissingLeft) != 0;
    if (n.is_leaf) {
      n.leaf_id = r.i32();
      continue;
    }
    n.feature = r.i32();
    n.threshold = r.f64();
    n.left = r.i32();
    // Checked by check_tree before anything walks it; wraps rather than overflows.
    n.right = static_cast<int32_t>(static_cast<uint32_t>(n.left) + 1u);
    if ((flags & kCategories) != 0) {
      n.left_categories = read_category_set(r);
      if (n.left_categories.empty()) corrupted("a flagged category split has no categories");
    }
  }
  check_tree(t, n_columns, "the geometry");
  return t;
}

// Each learner's feature list is the engine's, 0 .. d - 1, and is not stored.
void write_learners(ByteWriter& w, const std::vector<TesselBase::WeakLearner>& learners) {
  w.u64(learners.size());
  for (const TesselBase::WeakLearner& l : learners) {
    w.f64(l.learning_rate);
    write_tree(w, l.tree);
  }
}

std::vector<TesselBase::WeakLearner> read_learners(ByteReader& r,
                                                   const std::vector<int>& feature_indices,
                                                   uint32_t version) {
  const bool stores_features = version < kCompactVersion;
  // A learner takes at least its counts, a rate and one node.
  const std::size_t least = (stores_features ? 8 : 0) + 8 + 8 + node_bytes(version);
  std::vector<TesselBase::WeakLearner> learners(r.count(least, "tree"));
  const int n_columns = static_cast<int>(feature_indices.size());
  for (TesselBase::WeakLearner& l : learners) {
    if (stores_features) {
      l.features = r.ints();
    } else {
      l.features = feature_indices;
    }
    l.learning_rate = r.f64();
    l.tree = read_tree(r, n_columns, "a boosting", version);
  }
  return learners;
}

void write_geometry(ByteWriter& w, const std::shared_ptr<zelm::Zelm>& g) {
  const bool present = g && g->fitted;
  w.boolean(present);
  if (!present) return;
  const zelm::ZelmConfig& c = g->config;
  w.i32(c.n_partitions);
  w.i32(c.min_samples_leaf);
  w.i32(c.max_depth);
  w.i32(c.n_bins);
  w.i32(c.n_threads);
  w.i32(c.random_state);
  w.f64(c.y_weight);
  w.boolean(c.blend_cross_term);
  w.boolean(c.auto_tune);
  w.text(c.bandwidth);
  w.i32(static_cast<int32_t>(c.split_strategy));
  w.i32(c.partitioner);
  w.i32(static_cast<int32_t>(c.generation_strategy));
  w.vector(g->whitener.mean);
  w.vector(g->whitener.scale);
  w.vector(g->medians);
  w.ints(g->categorical_columns);
  write_partition_tree(w, g->tree);
}

// The kept model answers apply and to_z; its training rows stay behind.
std::shared_ptr<zelm::Zelm> read_geometry(ByteReader& r, uint32_t version) {
  if (!r.boolean()) return nullptr;
  zelm::ZelmConfig c;
  c.n_partitions = r.i32();
  c.min_samples_leaf = r.i32();
  c.max_depth = r.i32();
  c.n_bins = r.i32();
  c.n_threads = r.i32();
  c.random_state = r.i32();
  c.y_weight = static_cast<float>(r.f64());
  c.blend_cross_term = r.boolean();
  c.auto_tune = r.boolean();
  c.bandwidth = r.text();
  const int32_t split = r.i32();
  if (split < 0 || split > 1) corrupted("unknown split strategy " + std::to_string(split));
  c.split_strategy = static_cast<zelm::SplitStrategy>(split);
  c.partitioner = r.i32();
  const int32_t generation = r.i32();
  if (generation < 0 || generation > 6) {
    corrupted("unknown generation strategy " + std::to_string(generation));
  }
  c.generation_strategy = static_cast<zelm::GenerationStrategy>(generation);
  auto g = std::make_shared<zelm::Zelm>(c);
  g->whitener.mean = r.vector_d();
  g->whitener.scale = r.vector_d();
  const Eigen::Index d = g->whitener.mean.size();
  if (d == 0 || g->whitener.scale.size() != d) corrupted("geometry whitening has invalid sizes");
  g->medians = version >= 3 ? r.vector_d() : g->whitener.mean;
  if (g->medians.size() != d) corrupted("geometry medians have invalid sizes");
  g->whitener.cat_mask.assign(static_cast<std::size_t>(d), false);
  if (version >= kCategoriesVersion) {
    g->categorical_columns = r.ints();
    for (std::size_t i = 0; i < g->categorical_columns.size(); ++i) {
      const int j = g->categorical_columns[i];
      if (j < 0 || j >= d || (i > 0 && j <= g->categorical_columns[i - 1])) {
        corrupted("geometry categorical columns are not ascending columns of the model");
      }
      g->whitener.cat_mask[static_cast<std::size_t>(j)] = true;
    }
  }
  // Only the forward map is answered from a loaded model, which needs no constant flags.
  g->whitener.constant.assign(static_cast<std::size_t>(d), false);
  g->whitener.fitted = true;
  g->tree = version >= kCompactVersion ? read_partition_tree(r, static_cast<int>(d), version)
                                       : read_tree(r, static_cast<int>(d), "the geometry", version);
  g->fitted = true;
  return g;
}

void write_categorical_features(ByteWriter& w, const std::vector<CategoricalFeature>& features) {
  w.u64(features.size());
  for (const CategoricalFeature& f : features) {
    w.i32(f.column);
    w.u8(static_cast<uint8_t>(f.kind));
    w.u64(f.labels.size());
    for (const std::string& label : f.labels) w.text(label);
  }
}

// The columns must exist and be valid as set_categorical_features would take them.
std::vector<CategoricalFeature> read_categorical_features(ByteReader& r, Eigen::Index d) {
  // A column takes at least its index, kind, label count and one label's length.
  std::vector<CategoricalFeature> features(r.count(4 + 1 + 8 + 8, "categorical column"));
  for (CategoricalFeature& f : features) {
    f.column = r.i32();
    const uint8_t kind = r.u8();
    if (kind > static_cast<uint8_t>(CategoryKind::Boolean)) {
      corrupted("categorical column has label kind " + std::to_string(kind));
    }
    f.kind = static_cast<CategoryKind>(kind);
    f.labels.resize(r.count(8, "category"));
    for (std::string& label : f.labels) label = r.text();
  }
  try {
    check_categorical_features(features);
    category_counts(features, d);
  } catch (const std::invalid_argument& e) {
    corrupted(e.what());
  }
  return features;
}

// Every category split of the trees tests a categorical column, with a bit set
// no longer than its categories need; every split of such a column is one.
void check_category_splits(const std::vector<TesselBase::WeakLearner>& learners,
                           const std::vector<int32_t>& counts) {
  for (const TesselBase::WeakLearner& l : learners) {
    for (const zelm::TreeNode& n : l.tree.nodes) {
      if (n.is_leaf) continue;
      const int32_t k = counts.empty() ? 0 : counts[static_cast<std::size_t>(n.feature)];
      const std::size_t words = (static_cast<std::size_t>(k) + 31) / 32;
      if (n.left_categories.size() != words) {
        corrupted("a split on column " + std::to_string(n.feature) + " has " +
                  std::to_string(n.left_categories.size()) + " category words, expected " +
                  std::to_string(words));
      }
    }
  }
}

bool saves_training_data(const TesselBase& e) {
  return e.config.keep_training_data && e.has_training_data;
}

void write_base(ByteWriter& w, const TesselBase& e) {
  write_config(w, e.config);
  w.boolean(e.is_fitted);
  w.i32(e.convergence_round);
  w.f64(e.last_noise_modulation);
  w.f64(e.init_noise_modulation);
  w.i32(e.n_train);
  w.i32(e.n_init_reduced);
  w.f64(e.base_score);
  w.ints(e.feature_indices);
  write_categorical_features(w, e.categorical_features);
  write_learners(w, e.trees);
  write_geometry(w, e.geometry);
  const bool training_data = saves_training_data(e);
  w.boolean(training_data);
  if (!training_data) return;
  w.doubles(e.train_score);
  w.doubles(e.validation_score);
  w.doubles(e.rho_trace);
  w.doubles(e.yw_eff_trace);
  w.doubles(e.convergence_trace);
  w.matrix(e.X_z);
  w.vector(e.partition_ids);
  w.vector(e.train_predictions);
}

void read_feature_indices(ByteReader& r, TesselBase& e) {
  e.feature_indices = r.ints();
  for (std::size_t j = 0; j < e.feature_indices.size(); ++j) {
    if (e.feature_indices[j] != static_cast<int>(j)) corrupted("feature list is not 0 .. d - 1");
  }
}

// The fit's flags and counts, which every version stores first.
void read_fit_counts(ByteReader& r, TesselBase& e) {
  e.is_fitted = r.boolean();
  e.convergence_round = r.i32();
  e.last_noise_modulation = r.f64();
  e.init_noise_modulation = r.f64();
  e.n_train = r.i32();
  e.n_init_reduced = r.i32();
}

// The layout of versions 1 to 5, which always held the training state.
void read_base_by_position(ByteReader& r, TesselBase& e, uint32_t version) {
  read_fit_counts(r, e);
  e.rho_trace = r.doubles();
  e.yw_eff_trace = r.doubles();
  e.convergence_trace = r.doubles();
  e.base_score = r.f64();
  read_feature_indices(r, e);
  e.X_z = r.matrix();
  e.partition_ids = r.vector_i();
  e.train_predictions = r.vector_d();
  e.trees = read_learners(r, e.feature_indices, version);
  e.geometry = read_geometry(r, version);
  if (version >= 2) {
    e.train_score = r.doubles();
    e.validation_score = r.doubles();
  }
  e.has_training_data = true;
}

void read_base(ByteReader& r, TesselBase& e, uint32_t version) {
  if (version < kCompactVersion) {
    read_base_by_position(r, e, version);
    return;
  }
  read_fit_counts(r, e);
  e.base_score = r.f64();
  read_feature_indices(r, e);
  const auto d = static_cast<Eigen::Index>(e.feature_indices.size());
  if (version >= kCategoriesVersion) e.categorical_features = read_categorical_features(r, d);
  e.trees = read_learners(r, e.feature_indices, version);
  check_category_splits(e.trees, category_counts(e.categorical_features, d));
  e.geometry = read_geometry(r, version);
  e.has_training_data = r.boolean();
  if (!e.has_training_data) return;
  e.train_score = r.doubles();
  e.validation_score = r.doubles();
  e.rho_trace = r.doubles();
  e.yw_eff_trace = r.doubles();
  e.convergence_trace = r.doubles();
  e.X_z = r.matrix();
  e.partition_ids = r.vector_i();
  e.train_predictions = r.vector_d();
}

void write_header(ByteWriter& w, EngineKind kind) {
  w.bytes(kMagic);
  w.u32(kFormatVersion);
  w.u8(static_cast<uint8_t>(kind));
}

uint32_t read_header(ByteReader& r, EngineKind expected) {
  if (r.remaining() < kMagic.size() || r.bytes(kMagic.size()) != kMagic) {
    throw std::invalid_argument("Not a saved Tessel model: the payload does not start with " +
                                std::string(kMagic));
  }
  const uint32_t version = r.u32();
  if (version < kOldestVersion || version > kFormatVersion) {
    throw std::invalid_argument("Unsupported saved model format version " +
                                std::to_string(version) + " (this build reads versions " +
                                std::to_string(kOldestVersion) + " to " +
                                std::to_string(kFormatVersion) + ")");
  }
  const uint8_t kind = r.u8();
  if (kind != static_cast<uint8_t>(expected)) {
    throw std::invalid_argument("Saved model holds another kind of estimator (kind " +
                                std::to_string(kind) + ", expected " +
                                std::to_string(static_cast<int>(expected)) + ")");
  }
  return version;
}

void expect_end(const ByteReader& r) {
  if (r.remaining() != 0) {
    corrupted(std::to_string(r.remaining()) + " unexpected bytes after the end of the model");
  }
}

template <class Engine>
std::string save_single(const Engine& e, EngineKind kind) {
  ByteWriter w;
  write_header(w, kind);
  write_base(w, e);
  return w.str();
}

template <class Engine>
void load_single(std::string_view bytes, Engine& target, EngineKind kind) {
  ByteReader r(bytes);
  const uint32_t version = read_header(r, kind);
  Engine e(read_config(r, version));
  read_base(r, e, version);
  expect_end(r);
  e.rebuild_forests();
  target = std::move(e);  // a move keeps the trees where the forests saw them
}

}  // namespace

std::string save_model(const TesselRegressor& e) { return save_single(e, EngineKind::Regressor); }

std::string save_model(const TesselClassifier& e) { return save_single(e, EngineKind::Classifier); }

std::string save_model(const TesselMulticlassClassifier& e) {
  ByteWriter w;
  write_header(w, EngineKind::Multiclass);
  write_base(w, e);
  w.i32(e.n_classes);
  w.vector(e.init_scores);
  w.vector(e.class_weights);
  w.u64(e.class_trees.size());
  for (const auto& learners : e.class_trees) write_learners(w, learners);
  if (saves_training_data(e)) w.matrix(e.train_predictions_multi);
  return w.str();
}

void load_model(std::string_view bytes, TesselRegressor& target) {
  load_single(bytes, target, EngineKind::Regressor);
}

void load_model(std::string_view bytes, TesselClassifier& target) {
  load_single(bytes, target, EngineKind::Classifier);
}

void load_model(std::string_view bytes, TesselMulticlassClassifier& target) {
  ByteReader r(bytes);
  const uint32_t version = read_header(r, EngineKind::Multiclass);
  TesselMulticlassClassifier e(read_config(r, version));
  read_base(r, e, version);
  e.n_classes = r.i32();
  e.init_scores = r.vector_d();
  e.class_weights = r.vector_d();
  e.class_trees.resize(r.count(8, "class"));
  const std::vector<int32_t> counts =
      category_counts(e.categorical_features, static_cast<Eigen::Index>(e.feature_indices.size()));
  for (auto& learners : e.class_trees) {
    learners = read_learners(r, e.feature_indices, version);
    check_category_splits(learners, counts);
  }
  if (e.has_training_data) e.train_predictions_multi = r.matrix();
  expect_end(r);
  const std::size_t K = static_cast<std::size_t>(std::max(e.n_classes, 0));
  if (e.n_classes < 0 || e.class_trees.size() != K ||
      e.init_scores.size() != static_cast<Eigen::Index>(K)) {
    corrupted("class count does not match the per-class state");
  }
  e.rebuild_forests();
  target = std::move(e);
}

}  // namespace tessel
