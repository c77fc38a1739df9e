#include "SearchIndex/SearchIndex.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "SearchIndex/SearchText.h"
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include "TarnuCore/Catalog/CatalogText.h"

namespace tarnu {
namespace {

using Scalars = std::u32string;
using View = std::u32string_view;

// Threads that score the slices of large indexes, started once and kept for
// the life of the process: starting and joining a thread per slice cost as
// much as scoring it. The caller scores slices too, and takes back any slice
// no worker has begun, so a search never waits on a busy pool (another
// search's slices, say) for work it could do itself.
class SliceWorkers {
  public:
    static SliceWorkers& shared() {
        // Never destroyed: a search may still run on another thread while the
        // process exits.
        static auto* workers = new SliceWorkers(std::max(1u, std::thread::hardware_concurrency()) - 1);
        return *workers;
    }

    // Threads that may score slices at once, the caller's included.
    std::size_t width() const { return threads_.size() + 1; }

    // Runs work(0) ... work(count - 1), each once, and returns when all have ended.
    void run(std::size_t count, const std::function<void(std::size_t)>& work) {
        Batch batch{0, 0, count, &work};
        std::unique_lock lock(mutex_);
        // One entry for each slice a worker may take.
        for (std::size_t i = 1; i < count; ++i) queue_.push_back(&batch);
        lock.unlock();
        wake_.notify_all();
        lock.lock();
        while (batch.next < batch.count) {
            auto index = batch.next++;
            lock.unlock();
            work(index);
            lock.lock();
            ++batch.done;
        }
        // Every slice has begun: no worker may take this batch any more.
        std::erase(queue_, &batch);
        finished_.wait(lock, [&] { return batch.done == batch.count; });
    }

  private:
    struct Batch {
        std::size_t next;   // guarded by mutex_: the next slice to begin
        std::size_t done;   // guarded by mutex_: slices ended
        std::size_t count;  // slices
        const std::function<void(std::size_t)>* work;
    };

    explicit SliceWorkers(unsigned count) {
        for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { loop(); });
    }

    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !queue_.empty(); });
            auto* batch = queue_.front();
            queue_.pop_front();
            if (batch->next >= batch->count) continue;
            auto index = batch->next++;
            lock.unlock();
            (*batch->work)(index);
            lock.lock();
            if (++batch->done == batch->count) finished_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    std::deque<Batch*> queue_;  // guarded by mutex_
    std::vector<std::thread> threads_;
};

// Asks for the reserved, not yet written memory of a large array to be backed
// by huge pages: a keystroke reads a few scattered entries on every page of
// it, and with small pages each of those reads misses the address cache.
// Only the whole huge pages inside the array are asked for, so it takes no
// more memory; where the system refuses, the array keeps small pages.
template <typename T>
void adviseHugePages(const std::vector<T>& array) {
    static constexpr std::uintptr_t hugePage = 2 << 20;
    auto begin = reinterpret_cast<std::uintptr_t>(array.data());
    auto end = begin + array.capacity() * sizeof(T);
    auto from = (begin + hugePage - 1) & ~(hugePage - 1), to = end & ~(hugePage - 1);
    if (from < to) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// One bit per letter and digit, the other scalars spread over the rest.
std::uint64_t bitOf(char32_t c) {
    if (c >= 'a' && c <= 'z') return std::uint64_t{1} << (c - 'a');
    if (c >= '0' && c <= '9') return std::uint64_t{1} << (26 + (c - '0'));
    return std::uint64_t{1} << (36 + (static_cast<std::uint32_t>(c) * 2654435761u >> 8) % 28);
}

std::uint64_t maskOf(View text) {
    std::uint64_t mask = 0;
    for (char32_t c : text) mask |= bitOf(c);
    return mask;
}

// One bit per class of pair of neighbouring scalars.
std::uint64_t pairBitOf(char32_t a, char32_t b) {
    auto mixed = static_cast<std::uint32_t>(a) * 0x9E3779B1u ^ static_cast<std::uint32_t>(b) * 0x85EBCA77u;
    return std::uint64_t{1} << (mixed >> 26);
}

std::uint64_t pairMaskOf(View text) {
    std::uint64_t mask = 0;
    for (std::size_t i = 1; i < text.size(); ++i) mask |= pairBitOf(text[i - 1], text[i]);
    return mask;
}

bool isSeparator(std::string_view cluster) {
    static constexpr std::string_view separators = "_-./()[]{},+~&'\"";
    return cluster.size() == 1 && separators.find(cluster[0]) != std::string_view::npos;
}

const std::map<Scalars, std::string>& kindWords() {
    static const std::map<Scalars, std::string> table{
        {U"photo", "photo"}, {U"photos", "photo"}, {U"picture", "photo"},         {U"pictures", "photo"},
        {U"pic", "photo"},   {U"pics", "photo"},   {U"image", "photo"},           {U"images", "photo"},
        {U"video", "video"}, {U"videos", "video"}, {U"movie", "video"},           {U"movies", "video"},
        {U"clip", "video"},  {U"clips", "video"},  {U"screenshot", "screenshot"}, {U"screenshots", "screenshot"},
    };
    return table;
}

bool isStopWord(View word) {
    static constexpr View stopWords[] = {U"with", U"the",   U"of",      U"a",    U"an",   U"my", U"in",
                                         U"and",  U"about", U"showing", U"that", U"have", U"has"};
    return std::find(std::begin(stopWords), std::end(stopWords), word) != std::end(stopWords);
}

std::vector<Scalars> splitAtWhitespace(View text) {
    std::vector<Scalars> pieces;
    Scalars current;
    for (char32_t c : text) {
        if (SearchText::isWhitespace(c)) {
            if (!current.empty()) pieces.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

// A query text prepared once per search.
struct Prepared {
    Scalars text;
    std::uint64_t mask = 0;
    std::uint64_t firstBit = 0;
    std::uint64_t pairMask = 0;
    // For each scalar, its bit and (from the second on) the bit of the pair
    // it ends: what bounds its scattered-letter score.
    std::vector<std::uint64_t> bits;
    std::vector<std::uint64_t> pairBits;
    bool hasSpace = false;
    // Whether every scalar is ASCII, so that each compares with a byte of an
    // entry's summary.
    bool ascii = true;

    explicit Prepared(Scalars scalars) : text(std::move(scalars)) {
        mask = maskOf(text);
        if (!text.empty()) firstBit = bitOf(text.front());
        pairMask = pairMaskOf(text);
        bits.reserve(text.size());
        pairBits.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            bits.push_back(bitOf(text[i]));
            pairBits.push_back(i == 0 ? 0 : pairBitOf(text[i - 1], text[i]));
        }
        hasSpace = text.find(U' ') != Scalars::npos;
        ascii = std::all_of(text.begin(), text.end(), [](char32_t c) { return c < 0x80; });
    }
};

// The query less a final "s", tried for terms only ("sunsets" finds "sunset").
std::optional<Prepared> withoutPlural(const Scalars& text) {
    if (text.size() >= 4 && text.back() == U's') return Prepared(text.substr(0, text.size() - 1));
    return std::nullopt;
}

// A loop rather than std::equal, which calls memcmp: the query is short and
// most texts differ at the first scalar.
bool startsWith(View text, View prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (text[i] != prefix[i]) return false;
    return true;
}

// An entry's folded name and words as a keystroke reads them: views into the
// index's shared arrays, which lie in entry order so a scan streams through
// them instead of chasing every entry's own allocations.
struct Name {
    View folded;
    std::size_t stemLength = 0;
    std::span<const SearchIndex::Word> words;
    std::uint64_t nameMask = 0;
    std::uint64_t termMask = 0;
    char32_t first = 0;
    std::uint64_t initialsMask = 0;
    std::uint64_t pairMask = 0;

    View stem() const { return folded.substr(0, stemLength); }
    View word(std::size_t i) const { return folded.substr(words[i].start, words[i].length); }
    bool initialsStartWith(View q) const {
        if (words.size() < q.size()) return false;
        for (std::size_t i = 0; i < q.size(); ++i)
            if (folded[words[i].start] != q[i]) return false;
        return true;
    }
};

constexpr int noSubsequence = -1;
constexpr int subsequenceBelowFloor = -2;

// Scattered letters: 0 to 99, or noSubsequence when the letters are not all
// there in order or too few of them sit at word starts or next to each other.
// Gives up with subsequenceBelowFloor as soon as the tier can no longer reach
// `floor` (a floor of 300 or less never stops it).
int subsequenceScore(View q, const Name& entry, int floor) {
    std::size_t n = q.size(), taken = 0, good = 0, previous = 0;
    std::size_t nextWord = 0;
    View folded = entry.folded;
    for (std::size_t k = 0; k < folded.size() && taken < n; ++k) {
        if (folded[k] != q[taken]) continue;
        while (nextWord < entry.words.size() && entry.words[nextWord].start < k) ++nextWord;
        bool wordStart = nextWord < entry.words.size() && entry.words[nextWord].start == k;
        bool isGood = wordStart || (taken > 0 && k == previous + 1);
        previous = k;
        ++taken;
        if (isGood) {
            ++good;
        } else {
            std::size_t mostGood = good + (n - taken);
            if (2 * mostGood < n) return noSubsequence;
            if (300 + static_cast<int>(std::min<std::size_t>(mostGood * 99 / n, 99)) < floor)
                return subsequenceBelowFloor;
        }
    }
    if (taken < n || 2 * good < n) return noSubsequence;
    return static_cast<int>(std::min<std::size_t>(good * 99 / n, 99));
}

// One scalar substituted, two neighbours swapped, one extra in the word or
// one extra in the query, against the beginning of some word.
bool typoMatch(View q, const Name& entry) {
    std::size_t n = q.size();
    auto same = [](View a, std::size_t aFrom, std::size_t aTo, View b, std::size_t bFrom, std::size_t bTo) {
        if (aFrom >= aTo || bFrom >= bTo) return aTo - std::min(aFrom, aTo) == bTo - std::min(bFrom, bTo);
        return a.substr(aFrom, aTo - aFrom) == b.substr(bFrom, bTo - bFrom);
    };
    for (std::size_t i = 0; i < entry.words.size(); ++i) {
        View w = entry.word(i);
        if (w.size() + 1 < n) continue;
        // Every edit the tier allows keeps one of the query's first two
        // scalars among the word's first two.
        if (w[0] != q[0] && w[0] != q[1] && (w.size() < 2 || (w[1] != q[0] && w[1] != q[1]))) continue;
        for (std::size_t L : {n, n + 1, n - 1}) {
            if (L > w.size()) continue;
            std::size_t limit = std::min(L, n), b = 0;
            while (b < limit && q[b] == w[b]) ++b;
            if (L == n) {
                if (b >= n) return true;
                if (same(w, b + 1, L, q, b + 1, n)) return true;
                if (b + 1 < n && q[b] == w[b + 1] && q[b + 1] == w[b] && same(w, b + 2, L, q, b + 2, n)) return true;
            } else if (L == n + 1) {
                if (same(w, b + 1, L, q, b, n)) return true;
            } else {
                if (same(w, b, L, q, b + 1, n)) return true;
            }
        }
    }
    return false;
}

// The best score a term can give; whole-query scoring falls back to terms only.
constexpr int bestTermScore = 140;
// The score of one typo, the lowest name tier.
constexpr int typoScore = 200;
// What nameScore returns when the tiers still to try cannot reach `floor`.
constexpr int belowFloor = -1;

// Exact and name prefix need the name to begin with the query's first
// scalar, initials and word prefix need some word to; below those only 600
// can be reached. Assumes the name holds every scalar of the query.
bool highTiersMayReach(const Prepared& query, char32_t first, std::uint64_t initialsMask, int floor) {
    if (floor <= 600 || first == query.text[0]) return true;
    return floor <= 900 && (initialsMask & query.firstBit) != 0;
}

// A score below `floor` cannot change the result, so once the tiers left
// cannot reach it the rest is skipped and `belowFloor` returned in place of a
// score that may be lower or none at all.
int nameScore(const Prepared& query, const Name& entry, int floor = 0) {
    View q = query.text;
    std::size_t n = q.size();
    std::uint64_t missing = query.mask & ~entry.nameMask;
    if (missing == 0) {
        if (!highTiersMayReach(query, entry.first, entry.initialsMask, floor)) return belowFloor;
        View folded = entry.folded;
        // Exact, prefix, word prefix and substring all find the query in the
        // name, so all its neighbouring pairs are there.
        bool mayContain = (query.pairMask & ~entry.pairMask) == 0 && folded.size() >= n;
        if (mayContain) {
            if (q == folded || q == entry.stem()) return 1100;
            if (startsWith(folded, q)) return 1000 - static_cast<int>(std::min<std::size_t>(folded.size() - n, 50));
        }
        if (n >= 2 && entry.initialsStartWith(q)) return 900;
        if (mayContain)
            for (std::size_t i = 0; i < entry.words.size(); ++i)
                if (startsWith(entry.word(i), q)) return 800 - static_cast<int>(std::min<std::size_t>(i, 50));
        if (floor > 600) return belowFloor;
        if (mayContain)
            if (auto j = folded.find(q); j != View::npos) return 600 - static_cast<int>(std::min<std::size_t>(j, 50));
        if (n < 2) return 0;
        if (floor > 399) return belowFloor;
        int s = subsequenceScore(q, entry, floor);
        if (s >= 0) return 300 + s;
        // Only a floor above the typo tier stops the scan early.
        if (s == subsequenceBelowFloor) return belowFloor;
    }
    if (n < 4 || query.hasSpace) return 0;
    // A typo leaves at most one scalar of the query out of the name.
    if ((missing & (missing - 1)) != 0) return 0;
    if (floor > typoScore) return belowFloor;
    return typoMatch(q, entry) ? typoScore : 0;
}

struct TermHit {
    int score = 0;
    std::uint32_t term = 0;
};

std::optional<TermHit> termScore(const Prepared& query, const SearchIndex::Entry& entry, std::uint64_t termMask) {
    // An entry without terms has an empty mask, so it stops here without its
    // terms being read.
    if ((query.mask & ~termMask) != 0 || entry.terms.empty()) return std::nullopt;
    View q = query.text;
    std::optional<TermHit> best;
    for (std::size_t i = 0; i < entry.terms.size(); ++i) {
        const auto& words = entry.termWords[i];
        int base = 0;
        if (q == entry.terms[i]) {
            base = 140;
        } else if (std::any_of(words.begin(), words.end(), [&](auto& w) { return View(w) == q; })) {
            base = 130;
        } else if (q.size() >= 3 &&
                   (startsWith(entry.terms[i], q) ||
                    std::any_of(words.begin(), words.end(), [&](auto& w) { return startsWith(w, q); }))) {
            base = 110;
        } else {
            continue;
        }
        int score = base - static_cast<int>(std::min<std::size_t>(i, 10));
        if (!best || score > best->score) best = TermHit{score, static_cast<std::uint32_t>(i)};
    }
    return best;
}

// The query words of one search, prepared once.
struct PreparedWords {
    std::vector<Prepared> words;
    std::vector<std::optional<Prepared>> wordsWithoutPlural;
    std::optional<Prepared> whole;
    std::optional<Prepared> wholeWithoutPlural;

    explicit PreparedWords(const std::vector<Scalars>& list) {
        if (list.empty()) return;
        Scalars joined;
        for (auto& word : list) {
            if (!joined.empty()) joined.push_back(U' ');
            joined += word;
            words.emplace_back(word);
            wordsWithoutPlural.push_back(withoutPlural(word));
        }
        wholeWithoutPlural = withoutPlural(joined);
        whole.emplace(std::move(joined));
    }
};

struct Scored {
    int score = 0;
    std::vector<std::uint32_t> terms;
};

// No match, or one scoring below `floor`, may both come back as none.
std::optional<Scored> score(const PreparedWords& query, const SearchIndex::Entry& entry, const Name& name,
                            int floor = 0) {
    if (!query.whole) return std::nullopt;
    // Only a single word skips name tiers: after them come its terms, which
    // score below such a floor, while several words could still each match
    // well.
    int nameFloor = query.words.size() == 1 && floor > bestTermScore ? floor : 0;
    int s = nameScore(*query.whole, name, nameFloor);
    if (s == belowFloor) return std::nullopt;
    if (s > 0) return Scored{s, {}};
    if (auto hit = termScore(*query.whole, entry, name.termMask)) return Scored{hit->score, {hit->term}};
    if (query.wholeWithoutPlural)
        if (auto hit = termScore(*query.wholeWithoutPlural, entry, name.termMask))
            return Scored{hit->score, {hit->term}};
    if (query.words.size() == 1) return std::nullopt;
    Scored result{0, {}};
    std::optional<int> lowest;
    for (std::size_t i = 0; i < query.words.size(); ++i) {
        int s = nameScore(query.words[i], name);
        if (s <= 0) {
            auto hit = termScore(query.words[i], entry, name.termMask);
            if (!hit && query.wordsWithoutPlural[i])
                hit = termScore(*query.wordsWithoutPlural[i], entry, name.termMask);
            if (!hit) return std::nullopt;
            s = hit->score;
            if (std::find(result.terms.begin(), result.terms.end(), hit->term) == result.terms.end())
                result.terms.push_back(hit->term);
        }
        lowest = lowest ? std::min(*lowest, s) : s;
    }
    result.score = *lowest * 9 / 10;
    return result;
}

std::uint8_t kindBit(std::string_view kind) {
    if (kind == "photo") return 1;
    if (kind == "video") return 2;
    if (kind == "screenshot") return 4;
    return 0;
}

// mayMatch of one prepared text and the plural its terms may lack: false only
// when no tier could match, so that a keystroke skips most entries on their
// masks alone.
struct TextFilter {
    std::uint64_t mask = 0;
    // What the terms must hold: the mask, and the mask without the final "s"
    // (the mask itself when there is no such plural).
    std::uint64_t termMask = 0;
    std::uint64_t pluralMask = 0;
    bool typo = false;

    TextFilter(const Prepared& text, const std::optional<Prepared>& plural)
        : mask(text.mask),
          termMask(text.mask),
          pluralMask(plural ? plural->mask : text.mask),
          typo(text.text.size() >= 4 && !text.hasSpace) {}

    // Drops the clauses of matches by terms and by a typo once neither can
    // reach `least`, their best scores taken as the caller scales them
    // (numerator / denominator): near half of all entries may pass on those
    // clauses alone, and each entry that passes costs a bound. A dropped term
    // clause asks for every scalar, which lets at most the odd entry through.
    void tighten(std::int64_t least, int numerator, int denominator) {
        if (least > bestTermScore * numerator / denominator) termMask = pluralMask = ~std::uint64_t{0};
        if (least > typoScore * numerator / denominator) typo = false;
    }

    bool operator()(std::uint64_t nameMask, std::uint64_t termsMask) const {
        auto missing = mask & ~nameMask;
        return (missing == 0) | ((termMask & ~termsMask) == 0) | ((pluralMask & ~termsMask) == 0) |
               (typo & ((missing & (missing - 1)) == 0));
    }
};

// The same for all the query words, without branches: which entries pass is
// unpredictable, and a mispredicted branch per entry would cost more than the
// test.
struct QueryFilter {
    std::optional<TextFilter> whole;
    // Empty for a single word, which only the whole query matches.
    std::vector<TextFilter> words;

    explicit QueryFilter(const PreparedWords& query) {
        if (!query.whole) return;
        whole.emplace(*query.whole, query.wholeWithoutPlural);
        if (query.words.size() > 1)
            for (std::size_t i = 0; i < query.words.size(); ++i)
                words.emplace_back(query.words[i], query.wordsWithoutPlural[i]);
    }

    // `least` is the lowest score, boost left out, that may still change the
    // result. The query words together score 9/10 of the lowest of theirs.
    void tighten(std::int64_t least) {
        if (whole) whole->tighten(least, 1, 1);
        for (auto& word : words) word.tighten(least, 9, 10);
    }

    bool operator()(std::uint64_t nameMask, std::uint64_t termMask) const {
        if (!whole) return false;
        bool every = !words.empty();
        for (auto& word : words) every &= word(nameMask, termMask);
        return (*whole)(nameMask, termMask) | every;
    }
};

// Where each byte value lies in a summary's prefix, one bit per position.
class PrefixBytes {
  public:
    explicit PrefixBytes(const std::array<std::uint8_t, SearchIndex::prefixLength>& prefix) : prefix_(prefix) {
#ifdef __SSE2__
        static_assert(SearchIndex::prefixLength > 16 && SearchIndex::prefixLength <= 32);
        low_ = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prefix.data()));
        high_ = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prefix.data() + highOffset));
#endif
    }

    std::uint32_t positionsOf(std::uint8_t byte) const {
#ifdef __SSE2__
        auto wanted = _mm_set1_epi8(static_cast<char>(byte));
        auto low = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(low_, wanted)));
        auto high = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(high_, wanted)));
        return low | (high << highOffset);
#else
        std::uint32_t positions = 0;
        for (std::size_t k = 0; k < prefix_.size(); ++k) positions |= std::uint32_t{prefix_[k] == byte} << k;
        return positions;
#endif
    }

  private:
    [[maybe_unused]] const std::array<std::uint8_t, SearchIndex::prefixLength>& prefix_;
#ifdef __SSE2__
    static constexpr std::size_t highOffset = SearchIndex::prefixLength - 16;
    __m128i low_;
    __m128i high_;
#endif
};

// The most good letters scattered-letter matching can find in an entry, or
// none when the letters are not all there in order. Within the summary's
// prefix the walk is the exact one of subsequenceScore; past it, a letter is
// good only at a word start or after a neighbour that forms a pair with it.
std::optional<std::size_t> mostGoodLetters(const Prepared& query, const SearchIndex::Summary& summary) {
    std::size_t n = query.text.size(), taken = 0, good = 0;
    if (query.ascii) {
        std::size_t known = std::min<std::size_t>(summary.length, SearchIndex::prefixLength);
        // The positions the next letter may take: past the one before.
        std::uint32_t open = (std::uint32_t{1} << known) - 1;
        // One past the position of the letter before, where the next is good.
        std::uint32_t next = ~std::uint32_t{0};
        PrefixBytes bytes(summary.prefix);
        for (; taken < n; ++taken) {
            std::uint32_t at = bytes.positionsOf(static_cast<std::uint8_t>(query.text[taken])) & open;
            if (at == 0) break;
            auto k = static_cast<std::uint32_t>(std::countr_zero(at));
            good += ((summary.prefixStarts >> k) & 1) != 0 || k == next;
            next = k + 1;
            open &= ~((std::uint32_t{2} << k) - 1);
        }
        if (taken < n && summary.length <= SearchIndex::prefixLength) return std::nullopt;
    }
    // The first scalar has no pair bit: it is good only at a word start.
    for (std::size_t i = taken; i < n; ++i)
        good += ((query.bits[i] & summary.initialsMask) | (query.pairBits[i] & summary.pairMask)) != 0;
    return good;
}

// False when no word of a name held whole in the summary's prefix can be the
// query with one typo. Each edit typoMatch allows leaves the word's first
// four scalars as one of these patterns of the query's first four.
bool typoMayStart(const Prepared& query, const SearchIndex::Summary& summary) {
    if (!query.ascii || summary.length > SearchIndex::prefixLength) return true;
    PrefixBytes bytes(summary.prefix);
    auto at = [&](std::size_t i) { return bytes.positionsOf(static_cast<std::uint8_t>(query.text[i])); };
    std::uint32_t q0 = at(0), q1 = at(1), q2 = at(2), q3 = at(3);
    std::uint32_t starts = (q0 & q1 >> 1) |                      // first two kept, the edit later
                           (q1 >> 1 & q2 >> 2 & q3 >> 3) |       // first substituted
                           (q0 & q2 >> 2 & q3 >> 3) |            // second substituted
                           (q1 & q0 >> 1 & q2 >> 2 & q3 >> 3) |  // first two swapped
                           (q0 & q2 >> 1 & q1 >> 2 & q3 >> 3) |  // second and third swapped
                           (q0 >> 1 & q1 >> 2 & q2 >> 3) |       // an extra first in the word
                           (q0 & q1 >> 2 & q2 >> 3) |            // an extra second in the word
                           (q1 & q2 >> 1 & q3 >> 2) |            // an extra first in the query
                           (q0 & q2 >> 1 & q3 >> 2);             // an extra second in the query
    return (starts & summary.prefixStarts) != 0;
}

// The most nameScore can give an entry, known from its masks and summary
// alone; 0 when no tier can match. Every tier's condition has a necessary
// part that the summary answers: the query's scalars and neighbouring pairs in
// the name for exact, prefix and substring (and the name's first scalar and
// length for the first two), its scalars among the initials for the initials
// tier, and word starts or neighbouring pairs for each good scattered letter.
int nameBound(const Prepared& query, std::uint64_t nameMask, const SearchIndex::Summary& summary) {
    std::size_t n = query.text.size();
    std::uint64_t missing = query.mask & ~nameMask;
    bool typoMayMatch = n >= 4 && !query.hasSpace && (missing & (missing - 1)) == 0 && typoMayStart(query, summary);
    if (missing != 0) return typoMayMatch ? typoScore : 0;
    bool lengthKnown = summary.length != SearchIndex::unknownLength;
    bool longEnough = !lengthKnown || summary.length >= n;
    int bound = 0;
    if (longEnough && (query.pairMask & ~summary.pairMask) == 0) {
        if (summary.first == query.text[0]) {
            if (!lengthKnown || summary.length == n || summary.stemLength == n) return 1100;
            bound = 1000 - static_cast<int>(std::min<std::size_t>(summary.length - n, 50));
        }
        bound = std::max(bound, (summary.initialsMask & query.firstBit) != 0 ? 800 : 600);
    }
    if (n < 2) return bound;
    if ((query.mask & ~summary.initialsMask) == 0) bound = std::max(bound, 900);
    if (bound >= 399) return bound;
    if (longEnough) {
        auto good = mostGoodLetters(query, summary);
        if (good && 2 * *good >= n)
            bound = std::max(bound, 300 + static_cast<int>(std::min<std::size_t>(*good * 99 / n, 99)));
    }
    return typoMayMatch ? std::max(bound, typoScore) : bound;
}

// The most termScore can give, or 0 when the terms cannot hold the query.
int termBound(const Prepared& query, std::uint64_t termMask) {
    return (query.mask & ~termMask) == 0 ? bestTermScore : 0;
}

int wordBound(const Prepared& query, const std::optional<Prepared>& withoutPlural, const SearchIndex::Masks& masks,
              const SearchIndex::Summary& summary) {
    int bound = std::max(nameBound(query, masks.name, summary), termBound(query, masks.terms));
    if (withoutPlural) bound = std::max(bound, termBound(*withoutPlural, masks.terms));
    return bound;
}

// The most `score` can give an entry, or 0 when it cannot match at all.
int scoreBound(const PreparedWords& query, const SearchIndex::Masks& masks, const SearchIndex::Summary& summary) {
    if (!query.whole) return 0;
    int bound = wordBound(*query.whole, query.wholeWithoutPlural, masks, summary);
    if (query.words.size() == 1) return bound;
    int lowest = std::numeric_limits<int>::max();
    for (std::size_t i = 0; i < query.words.size() && lowest > 0; ++i)
        lowest = std::min(lowest, wordBound(query.words[i], query.wordsWithoutPlural[i], masks, summary));
    return std::max(bound, lowest * 9 / 10);
}

struct Candidate {
    std::uint32_t entry = 0;
    int score = 0;
    std::vector<std::uint32_t> terms;
};

}  // namespace

SearchQuery::SearchQuery(std::string_view typed) {
    std::vector<Scalars> kept;
    std::optional<std::string> found;
    for (auto& piece : SearchIndex::queryWords(typed)) {
        if (!found) {
            auto& table = kindWords();
            if (auto it = table.find(piece); it != table.end()) {
                found = it->second;
                continue;
            }
        }
        if (isStopWord(piece)) continue;
        kept.push_back(std::move(piece));
    }
    if (found && !kept.empty()) {
        Scalars joined;
        for (auto& piece : kept) {
            if (!joined.empty()) joined.push_back(U' ');
            joined += piece;
        }
        text = SearchText::utf8(joined);
        kind = found;
    } else {
        text = std::string(typed);
    }
}

SearchIndex::Analysis SearchIndex::analyze(std::string_view text) {
    Analysis out;
    out.folded.reserve(text.size());
    auto bounds = graphemeBoundaries(text);
    Word current;
    std::optional<SearchText::CharacterClass> previous;
    auto close = [&] {
        if (current.length > 0) out.words.push_back(current);
        current = Word{};
    };
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        auto cluster = text.substr(bounds[i], bounds[i + 1] - bounds[i]);
        auto cls = SearchText::classify(cluster);
        if (cls.whitespace || isSeparator(cluster)) {
            close();
            SearchText::foldAppend(out.folded, cluster);
            previous.reset();
            continue;
        }
        if (previous && ((previous->lowercase && cls.uppercase) || (previous->letter && cls.number) ||
                         (previous->number && cls.letter)))
            close();
        auto before = out.folded.size();
        if (current.length == 0) current.start = static_cast<std::uint32_t>(before);
        SearchText::foldAppend(out.folded, cluster);
        current.length += static_cast<std::uint32_t>(out.folded.size() - before);
        previous = cls;
    }
    close();
    return out;
}

std::vector<std::u32string> SearchIndex::queryWords(std::string_view typed) {
    return splitAtWhitespace(SearchText::fold(typed));
}

SearchIndex::Entry::Entry(SearchDocument doc) : document(std::move(doc)) {
    auto analysis = analyze(document.name);
    folded = std::move(analysis.folded);
    words = std::move(analysis.words);
    stemLength = folded.size();
    if (auto dot = folded.rfind(U'.'); dot != Scalars::npos && dot != 0) stemLength = dot;
    for (auto& w : words) initials.push_back(folded[w.start]);
    nameMask = maskOf(folded);
    for (auto& term : document.terms) {
        terms.push_back(SearchText::fold(term));
        termMask |= maskOf(terms.back());
        auto termAnalysis = analyze(term);
        std::vector<Scalars> list;
        for (auto& w : termAnalysis.words) list.push_back(termAnalysis.folded.substr(w.start, w.length));
        termWords.push_back(std::move(list));
    }
    nameLength = graphemeBoundaries(document.name).size() - 1;
}

bool SearchIndex::Entry::isWordStart(std::size_t offset) const {
    auto it =
        std::lower_bound(words.begin(), words.end(), offset, [](const Word& w, std::size_t o) { return w.start < o; });
    return it != words.end() && it->start == offset;
}

SearchIndex::SearchIndex(std::vector<SearchDocument> documents) {
    entries_.reserve(documents.size());
    std::size_t scalarCount = 0, wordCount = 0;
    for (auto& document : documents) {
        auto& entry = entries_.emplace_back(std::move(document));
        scalarCount += entry.folded.size();
        wordCount += entry.words.size();
    }
    // Sized up front: a million names must not pass through doubling copies.
    masks_.reserve(entries_.size());
    kinds_.reserve(entries_.size());
    summaries_.reserve(entries_.size());
    layouts_.reserve(entries_.size());
    scalars_.reserve(scalarCount);
    words_.reserve(wordCount);
    adviseHugePages(masks_);
    adviseHugePages(summaries_);
    adviseHugePages(layouts_);
    adviseHugePages(scalars_);
    adviseHugePages(words_);
    auto saturated = [](std::size_t length) {
        return static_cast<std::uint16_t>(std::min<std::size_t>(length, unknownLength));
    };
    for (auto& entry : entries_) {
        maxBoost_ = std::max(maxBoost_, entry.document.boost);
        masks_.push_back({entry.nameMask, entry.termMask});
        std::uint8_t kinds = 0;
        for (auto& kind : entry.document.kinds) kinds |= kindBit(kind);
        kinds_.push_back(kinds);
        auto& summary = summaries_.emplace_back();
        summary.initialsMask = maskOf(entry.initials);
        summary.pairMask = pairMaskOf(entry.folded);
        summary.first = entry.folded.empty() ? char32_t{0} : entry.folded[0];
        summary.boost = entry.document.boost;
        summary.length = saturated(entry.folded.size());
        summary.stemLength = saturated(entry.stemLength);
        summary.nameLength = saturated(entry.nameLength);
        for (std::size_t k = 0; k < std::min(entry.folded.size(), prefixLength); ++k)
            summary.prefix[k] = entry.folded[k] < 0x80 ? static_cast<std::uint8_t>(entry.folded[k]) : 0x80;
        for (auto& word : entry.words)
            if (word.start < prefixLength) summary.prefixStarts |= std::uint32_t{1} << word.start;
        layouts_.push_back({scalars_.size(), words_.size(), static_cast<std::uint32_t>(entry.folded.size()),
                            static_cast<std::uint32_t>(entry.stemLength),
                            static_cast<std::uint32_t>(entry.words.size()),
                            static_cast<std::uint32_t>(entry.nameLength)});
        scalars_.insert(scalars_.end(), entry.folded.begin(), entry.folded.end());
        words_.insert(words_.end(), entry.words.begin(), entry.words.end());
    }
}

std::vector<SearchMatch> SearchIndex::search(std::string_view typed, std::size_t limit) const {
    if (limit == 0) return {};
    auto words = queryWords(typed);
    if (words.empty()) return {};
    SearchQuery query(typed);
    PreparedWords raw(words);
    std::optional<PreparedWords> kindWords;
    if (query.kind) kindWords.emplace(queryWords(query.text));

    std::uint8_t kind = query.kind ? kindBit(*query.kind) : 0;

    auto better = [this](const Candidate& a, const Candidate& b) {
        if (a.score != b.score) return a.score > b.score;
        const auto& x = layouts_[a.entry];
        const auto& y = layouts_[b.entry];
        if (x.nameLength != y.nameLength) return x.nameLength < y.nameLength;
        const auto& xName = entries_[a.entry].document.name;
        const auto& yName = entries_[b.entry].document.name;
        if (xName != yName)
            if (int order = SearchText::standardCompare(xName, yName); order != 0) return order < 0;
        return a.entry < b.entry;
    };

    // The best `limit` candidates of entries [from, to), best first. They are
    // kept in a heap with the worst on top, so an entry scoring below that
    // worst is dropped without being compared further.
    QueryFilter rawFilter(raw);
    std::optional<QueryFilter> kindFilter;
    if (kindWords) kindFilter.emplace(*kindWords);

    // The worst total kept by any slice with `limit` matches: no entry below
    // it can be among the best `limit` of all, so every slice skips those.
    std::atomic<int> worstOfFullSlices{std::numeric_limits<int>::min()};

    auto scoreRange = [&](std::size_t from, std::size_t to) {
        std::vector<Candidate> best;
        best.reserve(std::min(limit, to - from));
        // This slice's own filters, tightened as the worst kept rises.
        auto sliceRawFilter = rawFilter;
        auto sliceKindFilter = kindFilter;
        int tightenedAt = std::numeric_limits<int>::min();
        // Read once a block, so that slices do not contend for it.
        int worstElsewhere = std::numeric_limits<int>::min();
        auto worst = [&] {
            return best.size() < limit ? worstElsewhere : std::max(worstElsewhere, best.front().score);
        };
        // A total below the worst kept one is dropped; knowing that lets
        // scoring skip the entries and tiers that cannot reach it.
        auto floorOf = [&](int boost) {
            auto w = worst();
            if (w == std::numeric_limits<int>::min()) return 0;
            return static_cast<int>(
                std::clamp<std::int64_t>(std::int64_t{w} - boost, 0, std::numeric_limits<int>::max()));
        };
        // True when an entry scoring at most `most` cannot enter the best
        // kept: below the worst, or equal to it with a longer name.
        auto cannotEnter = [&](int most, const Summary& summary) {
            if (most < floorOf(summary.boost)) return true;
            if (best.size() < limit || summary.nameLength == unknownLength) return false;
            const auto& kept = best.front();
            return std::int64_t{most} + summary.boost == kept.score &&
                   summary.nameLength > layouts_[kept.entry].nameLength;
        };
        auto shareWorst = [&] {
            if (best.size() == limit) {
                int kept = best.front().score;
                int known = worstOfFullSlices.load(std::memory_order_relaxed);
                while (kept > known &&
                       !worstOfFullSlices.compare_exchange_weak(known, kept, std::memory_order_relaxed)) {
                }
            }
            worstElsewhere = worstOfFullSlices.load(std::memory_order_relaxed);
            if (auto w = worst(); w > tightenedAt) {
                tightenedAt = w;
                sliceRawFilter.tighten(std::int64_t{w} - maxBoost_);
                if (sliceKindFilter) sliceKindFilter->tighten(std::int64_t{w} - maxBoost_);
            }
        };
        // Entries go through in blocks and four steps, each step a block
        // behind the one before it and asking for the memory the next step
        // reads of the entries it lets through: the few entries that pass a
        // step lie scattered, and waiting for each one's memory in turn would
        // cost more than everything else.
        static constexpr std::size_t blockSize = 128, boundLag = 1, locateLag = 2, scoreLag = 3, steps = scoreLag + 1;
        std::uint32_t passed[steps][blockSize];
        std::size_t counts[steps] = {};
        // Masks: the entries that may match, asking for their summaries.
        auto filter = [&](std::size_t start, std::uint32_t* out) {
            std::size_t end = std::min(to, start + blockSize), count = 0;
            if (sliceKindFilter) {
                for (std::size_t i = start; i < end; ++i) {
                    auto [name, terms] = masks_[i];
                    bool ofKind = (kinds_[i] & kind) != 0;
                    out[count] = static_cast<std::uint32_t>(i);
                    count += sliceRawFilter(name, terms) | (ofKind & (*sliceKindFilter)(name, terms));
                }
            } else {
                for (std::size_t i = start; i < end; ++i) {
                    out[count] = static_cast<std::uint32_t>(i);
                    count += sliceRawFilter(masks_[i].name, masks_[i].terms);
                }
            }
            for (std::size_t k = 0; k < count; ++k) __builtin_prefetch(&summaries_[out[k]]);
            return count;
        };
        // Summaries: the entries that may reach the worst kept, asking for
        // where their names lie.
        auto bound = [&](std::uint32_t* in, std::size_t count) {
            std::size_t kept = 0;
            for (std::size_t k = 0; k < count; ++k) {
                auto i = in[k];
                const auto& masks = masks_[i];
                const auto& summary = summaries_[i];
                int most = scoreBound(raw, masks, summary);
                if (kindWords && (kinds_[i] & kind) != 0) most = std::max(most, scoreBound(*kindWords, masks, summary));
                if (most <= 0 || cannotEnter(most, summary)) continue;
                __builtin_prefetch(&layouts_[i]);
                in[kept++] = i;
            }
            return kept;
        };
        // Layouts: asking for the names themselves.
        auto locate = [&](const std::uint32_t* in, std::size_t count) {
            for (std::size_t k = 0; k < count; ++k) {
                const auto& layout = layouts_[in[k]];
                __builtin_prefetch(scalars_.data() + layout.folded);
                // A name often spans two lines of memory.
                if (layout.length > 0) __builtin_prefetch(scalars_.data() + layout.folded + layout.length - 1);
                __builtin_prefetch(words_.data() + layout.words);
            }
        };
        auto scoreAndKeep = [&](std::uint32_t i) {
            const auto& masks = masks_[i];
            const auto& summary = summaries_[i];
            int floor = floorOf(summary.boost);
            const auto& entry = entries_[i];
            const auto& layout = layouts_[i];
            Name name{View(scalars_.data() + layout.folded, layout.length),
                      layout.stemLength,
                      std::span<const Word>(words_.data() + layout.words, layout.wordCount),
                      masks.name,
                      masks.terms,
                      summary.first,
                      summary.initialsMask,
                      summary.pairMask};
            auto result = score(raw, entry, name, floor);
            if (kindWords && (kinds_[i] & kind) != 0) {
                auto kindResult = score(*kindWords, entry, name, floor);
                if (!result) {
                    if (kindResult && kindResult->score > 0) result = std::move(kindResult);
                } else if (kindResult && kindResult->score > result->score) {
                    result = std::move(kindResult);
                }
            }
            if (!result) return;
            int total = result->score + summary.boost;
            if (total < worst()) return;
            Candidate candidate{i, total, std::move(result->terms)};
            if (best.size() < limit) {
                best.push_back(std::move(candidate));
                std::push_heap(best.begin(), best.end(), better);
            } else if (better(candidate, best.front())) {
                std::pop_heap(best.begin(), best.end(), better);
                best.back() = std::move(candidate);
                std::push_heap(best.begin(), best.end(), better);
            }
        };
        std::size_t blocks = (to - from + blockSize - 1) / blockSize;
        for (std::size_t b = 0; b < blocks + scoreLag; ++b) {
            shareWorst();
            // The oldest block first, so that the later steps see the worst
            // kept as it stands after it.
            if (b >= scoreLag && b - scoreLag < blocks) {
                auto slot = (b - scoreLag) % steps;
                for (std::size_t k = 0; k < counts[slot]; ++k) scoreAndKeep(passed[slot][k]);
            }
            if (b >= locateLag && b - locateLag < blocks) {
                auto slot = (b - locateLag) % steps;
                locate(passed[slot], counts[slot]);
            }
            if (b >= boundLag && b - boundLag < blocks) {
                auto slot = (b - boundLag) % steps;
                counts[slot] = bound(passed[slot], counts[slot]);
            }
            if (b < blocks) counts[b % steps] = filter(from + b * blockSize, passed[b % steps]);
        }
        std::sort_heap(best.begin(), best.end(), better);
        return best;
    };

    // Large indexes are scored in slices on several threads; each slice keeps
    // its own best `limit`, and the best of those are the answer.
    static constexpr std::size_t sliceSize = 65'536;
    auto& workers = SliceWorkers::shared();
    std::size_t threads = std::min<std::size_t>(workers.width(), (entries_.size() + sliceSize - 1) / sliceSize);
    std::vector<Candidate> candidates;
    if (threads <= 1) {
        candidates = scoreRange(0, entries_.size());
    } else {
        std::vector<std::vector<Candidate>> slices(threads);
        std::size_t per = (entries_.size() + threads - 1) / threads;
        workers.run(threads, [&](std::size_t t) {
            std::size_t from = std::min(entries_.size(), t * per), to = std::min(entries_.size(), from + per);
            slices[t] = scoreRange(from, to);
        });
        for (auto& slice : slices)
            for (auto& c : slice) candidates.push_back(std::move(c));
        auto best = std::min(limit, candidates.size());
        std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(best), candidates.end(),
                          better);
        candidates.resize(best);
    }
    auto count = candidates.size();

    std::vector<SearchMatch> matches;
    matches.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto& entry = entries_[candidates[i].entry];
        SearchMatch match{entry.document, candidates[i].score, {}};
        for (auto term : candidates[i].terms) {
            const auto& text = entry.document.terms[term];
            if (std::find(match.terms.begin(), match.terms.end(), text) == match.terms.end())
                match.terms.push_back(text);
        }
        matches.push_back(std::move(match));
    }
    return matches;
}

}  // namespace tarnu

namespace {
void combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
}
}  // namespace

std::size_t std::hash<tarnu::SearchDocument>::operator()(const tarnu::SearchDocument& d) const noexcept {
    std::size_t seed = std::hash<std::string>()(d.id);
    combine(seed, std::hash<std::string>()(d.name));
    combine(seed, std::hash<int>()(d.boost));
    for (auto& t : d.terms) combine(seed, std::hash<std::string>()(t));
    for (auto& k : d.kinds) combine(seed, std::hash<std::string>()(k));
    return seed;
}

std::size_t std::hash<tarnu::SearchMatch>::operator()(const tarnu::SearchMatch& m) const noexcept {
    std::size_t seed = std::hash<tarnu::SearchDocument>()(m.document);
    combine(seed, std::hash<int>()(m.score));
    for (auto& t : m.terms) combine(seed, std::hash<std::string>()(t));
    return seed;
}
