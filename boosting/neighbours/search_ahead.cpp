#include "boosting/neighbours/search_ahead.hpp"

#include <climits>
#include <cstddef>
#include <utility>

#include "boosting/neighbours/distance_kernels.hpp"
#include "boosting/neighbours/noise_estimate.hpp"

namespace tarnel {

namespace detail {

namespace {

// The queries whose neighbours cache does not know, as they are measured: a row's distances come
// out of the product kernel that its place among the queries picks. Every query of a full draw
// sits in a whole group of 4, as it does here once the list is padded to whole groups; fewer rows
// than a full draw are always queried all together, in the same places.
std::vector<int> unknown_queries(const NeighbourCache& cache, const Eigen::MatrixXd& X, int heap,
                                 const std::vector<int>& queries) {
  std::vector<int> missing;
  const bool holds = cache_holds(cache, X, heap);
  for (const int q : queries) {
    if (!holds || !cache.known[static_cast<std::size_t>(q)]) missing.push_back(q);
  }
  if (missing.empty()) return missing;
  if (X.rows() <= kMaxNoiseQueries) return queries;
  while (missing.size() % 4 != 0) missing.push_back(missing.back());
  return missing;
}

// The squared norms of X's rows and their panels (or, for rows too wide for those, the rows
// packed for the matrix kernel), which cache keeps with them: every search on the same rows reads
// them.
RowAids aids_of_rows(NeighbourCache& cache, const Eigen::MatrixXd& X) {
  if (!cache.row_norms || cache.norms_data != X.data() || cache.norms_rows != X.rows() ||
      cache.norms_cols != X.cols()) {
    cache.row_norms = std::make_shared<const Eigen::VectorXd>(X.rowwise().squaredNorm());
#ifdef TARNEL_WIDE_PRODUCTS
    cache.row_panels = row_panels(X);
    cache.row_screens = row_screens(X, *cache.row_norms);
#endif
    const int n = static_cast<int>(X.rows());
    cache.row_packed = packed_rows(X, noise_block_queries(n), noise_chunk_rows(n, static_cast<int>(X.cols())));
    cache.norms_data = X.data();
    cache.norms_rows = X.rows();
    cache.norms_cols = X.cols();
  }
  return RowAids{cache.row_norms, cache.row_panels, cache.row_screens, cache.row_packed};
}

// Takes in the search ahead when it was for these rows and finished; otherwise its rows are
// measured again where needed.
void take_in_ahead(NeighbourCache& cache, const Eigen::MatrixXd& X, int heap) {
  std::unique_ptr<NeighbourCache::Ahead> ahead = std::move(cache.ahead);
  if (!ahead || ahead->X->data() != X.data() || ahead->X->rows() != X.rows() || ahead->X->cols() != X.cols() ||
      ahead->search.heap != heap)
    return;
  try {
    ahead->tasks.wait();
  } catch (...) {
    return;
  }
  hold_rows(cache, X, heap);
  store_nearest(cache, ahead->queries, ahead->search.out);
}

}  // namespace

void find_neighbours(NeighbourCache& cache, const Eigen::MatrixXd& X, const std::vector<int>& queries, int k_eff) {
  const int heap = k_eff + 1;
  take_in_ahead(cache, X, heap);
  hold_rows(cache, X, heap);
  const std::vector<int> missing = unknown_queries(cache, X, heap, queries);
  if (!missing.empty() && kolp::compute_threads() > 1 && !kolp::on_compute_worker()) {
    // Searched as a search ahead is, in units of a few queries and one chunk of the rows, which
    // every block reads while it is cached: blocks of many queries leave threads without work.
    // Not on a worker (a refit's estimate runs on one), where the units would all run on it.
    NeighbourCache::Ahead now(std::shared_ptr<const Eigen::MatrixXd>(std::shared_ptr<void>(), &X), missing, k_eff,
                              aids_of_rows(cache, X));
    now.start();
    now.tasks.wait();
    store_nearest(cache, missing, now.search.out);
  } else if (!missing.empty()) {
    NearestSearch search = make_search(X, missing, k_eff, aids_of_rows(cache, X));
    kolp::parallel_for(search.n_tasks(), [&](int task) { search.run(task); });
    store_nearest(cache, missing, search.out);
  }
}

}  // namespace detail

NeighbourCache::Ahead::Ahead(std::shared_ptr<const Eigen::MatrixXd> rows, std::vector<int> q, int k_eff,
                             detail::RowAids aids)
    : X(std::move(rows)),
      queries(std::move(q)),
      units(kolp::compute_threads() > 1),
      search(detail::make_search(*X, queries, k_eff, std::move(aids), units)) {
  if (units) search.prepare_units();
}

NeighbourCache::Ahead::~Ahead() { search.stop(); }

void NeighbourCache::Ahead::start() {
  detail::NearestSearch* const s = &search;
  if (units)
    tasks.start(s->n_units(), [s](int unit) { s->run_unit(unit); });
  else
    tasks.start(s->n_tasks(), [s](int task) { s->run(task); });
}

void search_neighbours_ahead(std::shared_ptr<const Eigen::MatrixXd> X, int k, int seed, NeighbourCache& cache) {
  cache.ahead.reset();
  if (!X || X->rows() > INT_MAX) return;
  const int N = static_cast<int>(X->rows());
  const int k_eff = detail::noise_neighbour_count(k, N);
  if (k_eff < 1) return;
  std::vector<int> missing = detail::unknown_queries(cache, *X, k_eff + 1, detail::noise_query_rows(N, seed));
  if (missing.empty()) return;
  detail::RowAids aids = detail::aids_of_rows(cache, *X);
  auto ahead = std::make_unique<NeighbourCache::Ahead>(std::move(X), std::move(missing), k_eff, std::move(aids));
  ahead->start();
  cache.ahead = std::move(ahead);
}

}  // namespace tarnel
