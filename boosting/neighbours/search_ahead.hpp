#pragma once

#include <Eigen/Dense>

#include <memory>
#include <vector>

#include "boosting/neighbours/distance_blocks.hpp"
#include "boosting/neighbours/nearest_search.hpp"
#include "boosting/neighbours/neighbour_cache.hpp"
#include "partitioning/parallel/compute_pool.hpp"

namespace tarnel {

// Starts on the compute pool's workers the search for the neighbours that
// estimate_noise_modulation(*X, y, k, seed, cache) will need and cache does not know, while the
// caller goes on; that estimate, or the next one on the same rows, takes them in. *X must not
// change until then. The neighbours found are the same as the estimate would find itself.
void search_neighbours_ahead(std::shared_ptr<const Eigen::MatrixXd> X, int k, int seed, NeighbourCache& cache);

// With workers the search goes in units, which leave the workers to the calls the caller makes
// meanwhile; with one thread it runs at the wait, in blocks.
struct NeighbourCache::Ahead {
  std::shared_ptr<const Eigen::MatrixXd> X;  // kept alive while the search reads it
  std::vector<int> queries;
  const bool units;
  detail::NearestSearch search;
  kolp::BackgroundTasks tasks;  // last, so that it stops before the rest goes

  Ahead(std::shared_ptr<const Eigen::MatrixXd> rows, std::vector<int> q, int k_eff, detail::RowAids aids);
  // Units still to come are dropped with the tasks: those waiting for them give up first.
  ~Ahead();

  void start();
};

namespace detail {

// X  N x d rows, queries  rows of X, k_eff  1 .. N - 1; afterwards cache knows the k_eff + 1
// nearest rows of every query: from a finished search ahead on the same rows, from earlier
// estimates, or searched now as a search ahead is.
void find_neighbours(NeighbourCache& cache, const Eigen::MatrixXd& X, const std::vector<int>& queries, int k_eff);

}  // namespace detail

}  // namespace tarnel
