/*
 * Pins the defaults of both config structs, the numeric values of some enumerators, the float
 * width of y_weight and the independence of copied strings.
 */
#include <gtest/gtest.h>

#include "boosting/tessel_base.hpp"

namespace {

TEST(ZelmConfig, DefaultsAndEnumValues) {
  const zelm::ZelmConfig c;
  EXPECT_EQ(c.n_partitions, 50);
  EXPECT_EQ(c.min_samples_leaf, 20);
  EXPECT_EQ(c.max_depth, 10);
  EXPECT_EQ(c.n_bins, 32);
  EXPECT_EQ(c.n_threads, 4);
  EXPECT_EQ(c.random_state, 42);
  EXPECT_EQ(c.y_weight, 0.0f);
  EXPECT_FALSE(c.blend_cross_term);
  EXPECT_TRUE(c.auto_tune);
  EXPECT_EQ(c.bandwidth, "auto");
  EXPECT_EQ(c.split_strategy, zelm::SplitStrategy::Best);
  EXPECT_EQ(c.partitioner, 0);
  EXPECT_EQ(c.generation_strategy, zelm::GenerationStrategy::Epanechnikov);
  // Compared as integers, so inserting or reordering enumerators fails here even though the names
  // still compile.
  EXPECT_EQ(static_cast<int>(zelm::SplitStrategy::Random), 1);
  EXPECT_EQ(static_cast<int>(zelm::GenerationStrategy::Laplace), 6);
  EXPECT_EQ(static_cast<int>(zelm::GenerationStrategy::SimplexMixup), 5);
  EXPECT_EQ(static_cast<int>(zelm::GenerationStrategy::Auto), 4);
}

TEST(ZelmConfig, YWeightIsSinglePrecision) {
  zelm::ZelmConfig c;
  c.y_weight = static_cast<float>(0.2);
  // 0.2 has no exact binary form: as a float it is about 0.200000003, and widening keeps that
  // error, so it equals 0.2f but not the double 0.2.
  EXPECT_EQ(static_cast<double>(c.y_weight), static_cast<double>(0.2f));
  EXPECT_NE(static_cast<double>(c.y_weight), 0.2);
}

TEST(TesselConfig, CopiesOwnTheirStrings) {
  tessel::TesselConfig a;
  tessel::TesselConfig b = a;
  // Assigned after the copy, so b would read "absolute_error" if both shared one string.
  a.loss = "absolute_error";
  EXPECT_EQ(b.loss, "squared_error");
  EXPECT_EQ(b.n_rounds, 1000);
  EXPECT_EQ(b.partitioner, "zelm");
  EXPECT_EQ(b.reduce_method, "variance");
  EXPECT_EQ(b.generation_strategy, "epanechnikov");
}

}  // namespace
