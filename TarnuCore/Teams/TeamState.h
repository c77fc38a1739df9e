#pragma once

// The verified state of a team after one entry of its signed log, and the
// containers it is made of.
//
// A log keeps one state per entry, so that any past state is a lookup. Plain
// containers would make that quadratic: every state of a 1,000-member team
// would carry its own 1,000 member records. The containers below are
// persistent instead: a copy shares every node with the original, and a
// change copies only the path to what it changes. Consecutive states thus
// share whatever an entry leaves alone, and a log grows with its entries plus
// its members. To every caller they still behave as values: changing a copy
// never changes the state it came from.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TarnuCore/Teams/LogHead.h"
#include "TarnuCore/Teams/TeamLogEntry.h"
#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/JCS.h"

namespace tarnu {

// The one order of user ids in the logs: UTF-16 code units, as canonical
// JSON sorts keys and as the entry readers demand of sorted lists. Member
// lists, recipients and drive people are all compared in it.
// Exactly JCS::keyLess; for two ASCII texts (user ids nearly always are) the
// UTF-16 units are the bytes, so it compares them in place instead of
// converting both texts on every comparison of a tree lookup.
struct LogKeyLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
        if (isAscii(a) && isAscii(b)) return a < b;
        return JCS::keyLess(a, b);
    }
    static bool isAscii(std::string_view text) {
        for (char c : text)
            if (static_cast<unsigned char>(c) >= 0x80) return false;
        return true;
    }
};

// An ordered map whose copies share structure (an AVL tree with path
// copying). Lookups and changes are O(log n); a copy is O(1). Not safe to
// change from two threads at once, but copies may be used on any thread:
// shared nodes are never changed.
template <class K, class V, class Less = std::less<>>
class PersistentMap {
    using Entry = std::pair<const K, V>;
    struct Node {
        // Behind a pointer of its own, so that copying a path copies no key
        // or value.
        std::shared_ptr<const Entry> entry;
        std::shared_ptr<const Node> left, right;
        int height = 1;
    };
    using NodePtr = std::shared_ptr<const Node>;

  public:
    using value_type = Entry;

    class const_iterator {
      public:
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using reference = const Entry&;
        using pointer = const Entry*;
        using iterator_category = std::forward_iterator_tag;

        const_iterator() = default;
        reference operator*() const { return *stack_.back()->entry; }
        pointer operator->() const { return stack_.back()->entry.get(); }
        const_iterator& operator++() {
            const Node* node = stack_.back();
            stack_.pop_back();
            descend(node->right.get());
            return *this;
        }
        const_iterator operator++(int) {
            auto old = *this;
            ++*this;
            return old;
        }
        bool operator==(const const_iterator& other) const {
            if (stack_.empty() || other.stack_.empty()) return stack_.empty() == other.stack_.empty();
            return stack_.back() == other.stack_.back();
        }

      private:
        friend class PersistentMap;
        explicit const_iterator(const Node* root) { descend(root); }
        void descend(const Node* node) {
            for (; node; node = node->left.get()) stack_.push_back(node);
        }
        std::vector<const Node*> stack_;
    };

    PersistentMap() = default;
    PersistentMap(std::initializer_list<std::pair<K, V>> entries) {
        for (const auto& [key, value] : entries) set(key, value);
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const_iterator begin() const { return const_iterator(root_.get()); }
    const_iterator end() const { return const_iterator(); }

    // The value, or null. The pointer stays valid while this map is neither
    // changed nor destroyed.
    template <class Q>
    const V* find(const Q& key) const {
        const Node* node = root_.get();
        Less less;
        while (node) {
            if (less(key, node->entry->first))
                node = node->left.get();
            else if (less(node->entry->first, key))
                node = node->right.get();
            else
                return &node->entry->second;
        }
        return nullptr;
    }
    template <class Q>
    bool contains(const Q& key) const {
        return find(key) != nullptr;
    }
    // The largest key's entry, or null when empty.
    const Entry* last() const {
        const Node* node = root_.get();
        if (!node) return nullptr;
        while (node->right) node = node->right.get();
        return node->entry.get();
    }

    // Inserts or replaces.
    void set(K key, V value) {
        bool added = false;
        auto entry = std::make_shared<const Entry>(std::move(key), std::move(value));
        root_ = insert(root_, entry, added);
        if (added) ++size_;
    }
    // Whether there was such a key.
    template <class Q>
    bool erase(const Q& key) {
        bool removed = false;
        root_ = remove(root_, key, removed);
        if (removed) --size_;
        return removed;
    }

    bool operator==(const PersistentMap& other) const {
        if (root_ == other.root_) return true;
        if (size_ != other.size_) return false;
        for (auto a = begin(), b = other.begin(); a != end(); ++a, ++b)
            if (!(a->first == b->first) || !(a->second == b->second)) return false;
        return true;
    }

  private:
    static int height(const NodePtr& node) { return node ? node->height : 0; }
    static NodePtr make(NodePtr left, std::shared_ptr<const Entry> entry, NodePtr right) {
        int h = 1 + std::max(height(left), height(right));
        return std::make_shared<const Node>(Node{std::move(entry), std::move(left), std::move(right), h});
    }
    // A node over two subtrees whose heights differ by at most 2, balanced.
    static NodePtr balance(NodePtr left, std::shared_ptr<const Entry> entry, NodePtr right) {
        int hl = height(left), hr = height(right);
        if (hl > hr + 1) {
            if (height(left->left) >= height(left->right))
                return make(left->left, left->entry, make(left->right, std::move(entry), std::move(right)));
            return make(make(left->left, left->entry, left->right->left), left->right->entry,
                        make(left->right->right, std::move(entry), std::move(right)));
        }
        if (hr > hl + 1) {
            if (height(right->right) >= height(right->left))
                return make(make(std::move(left), std::move(entry), right->left), right->entry, right->right);
            return make(make(std::move(left), std::move(entry), right->left->left), right->left->entry,
                        make(right->left->right, right->entry, right->right));
        }
        return make(std::move(left), std::move(entry), std::move(right));
    }
    static NodePtr insert(const NodePtr& node, const std::shared_ptr<const Entry>& entry, bool& added) {
        if (!node) {
            added = true;
            return make(nullptr, entry, nullptr);
        }
        Less less;
        if (less(entry->first, node->entry->first))
            return balance(insert(node->left, entry, added), node->entry, node->right);
        if (less(node->entry->first, entry->first))
            return balance(node->left, node->entry, insert(node->right, entry, added));
        return make(node->left, entry, node->right);
    }
    static NodePtr removeFirst(const NodePtr& node, std::shared_ptr<const Entry>& first) {
        if (!node->left) {
            first = node->entry;
            return node->right;
        }
        return balance(removeFirst(node->left, first), node->entry, node->right);
    }
    template <class Q>
    static NodePtr remove(const NodePtr& node, const Q& key, bool& removed) {
        if (!node) return node;
        Less less;
        if (less(key, node->entry->first)) {
            auto left = remove(node->left, key, removed);
            return removed ? balance(std::move(left), node->entry, node->right) : node;
        }
        if (less(node->entry->first, key)) {
            auto right = remove(node->right, key, removed);
            return removed ? balance(node->left, node->entry, std::move(right)) : node;
        }
        removed = true;
        if (!node->left) return node->right;
        if (!node->right) return node->left;
        std::shared_ptr<const Entry> first;
        auto right = removeFirst(node->right, first);
        return balance(node->left, std::move(first), std::move(right));
    }

    NodePtr root_;
    std::size_t size_ = 0;
};

// An ordered set sharing structure like PersistentMap.
template <class K, class Less = std::less<>>
class PersistentSet {
    struct Empty {
        bool operator==(const Empty&) const = default;
    };
    using Map = PersistentMap<K, Empty, Less>;

  public:
    class const_iterator {
      public:
        using value_type = K;
        using difference_type = std::ptrdiff_t;
        using reference = const K&;
        using pointer = const K*;
        using iterator_category = std::forward_iterator_tag;

        const_iterator() = default;
        reference operator*() const { return it_->first; }
        pointer operator->() const { return &it_->first; }
        const_iterator& operator++() {
            ++it_;
            return *this;
        }
        bool operator==(const const_iterator&) const = default;

      private:
        friend class PersistentSet;
        explicit const_iterator(typename Map::const_iterator it) : it_(std::move(it)) {}
        typename Map::const_iterator it_;
    };

    PersistentSet() = default;
    PersistentSet(std::initializer_list<K> keys) {
        for (const auto& key : keys) insert(key);
    }

    std::size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    const_iterator begin() const { return const_iterator(map_.begin()); }
    const_iterator end() const { return const_iterator(map_.end()); }
    template <class Q>
    bool contains(const Q& key) const {
        return map_.contains(key);
    }
    void insert(K key) {
        if (!map_.contains(key)) map_.set(std::move(key), {});
    }
    template <class Q>
    bool erase(const Q& key) {
        return map_.erase(key);
    }
    bool operator==(const PersistentSet&) const = default;

  private:
    Map map_;
};

// A list that grows at its end, sharing structure like PersistentMap.
template <class T>
class PersistentList {
    using Map = PersistentMap<std::size_t, T>;

  public:
    class const_iterator {
      public:
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using reference = const T&;
        using pointer = const T*;
        using iterator_category = std::forward_iterator_tag;

        const_iterator() = default;
        reference operator*() const { return it_->second; }
        pointer operator->() const { return &it_->second; }
        const_iterator& operator++() {
            ++it_;
            return *this;
        }
        bool operator==(const const_iterator&) const = default;

      private:
        friend class PersistentList;
        explicit const_iterator(typename Map::const_iterator it) : it_(std::move(it)) {}
        typename Map::const_iterator it_;
    };

    PersistentList() = default;
    PersistentList(std::initializer_list<T> values) {
        for (const auto& value : values) push_back(value);
    }

    std::size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    const_iterator begin() const { return const_iterator(map_.begin()); }
    const_iterator end() const { return const_iterator(map_.end()); }
    // The element at `index`, or null beyond the end.
    const T* at(std::size_t index) const { return map_.find(index); }
    void push_back(T value) { map_.set(map_.size(), std::move(value)); }
    std::vector<T> toVector() const { return std::vector<T>(begin(), end()); }
    bool operator==(const PersistentList&) const = default;

  private:
    Map map_;
};

// An optional value that copies share: a pending key change holds up to 1,000
// recipients and stays in every state until it completes.
template <class T>
class SharedOptional {
  public:
    SharedOptional() = default;
    SharedOptional(std::nullopt_t) {}
    SharedOptional(T value) : value_(std::make_shared<const T>(std::move(value))) {}

    bool has_value() const { return value_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_.get(); }
    void reset() { value_.reset(); }

    bool operator==(const SharedOptional& other) const {
        if (value_ == other.value_) return true;
        if (!value_ || !other.value_) return false;
        return *value_ == *other.value_;
    }

  private:
    std::shared_ptr<const T> value_;
};

struct TeamState {
    struct Member {
        TeamRole role = TeamRole::member;
        std::string email;
        Bytes x25519;   // 32 bytes, key agreement
        Bytes ed25519;  // 32 bytes: every entry the member signs is checked with it
        bool operator==(const Member&) const = default;
    };
    // A key change announced and not yet completed; the drive log keeps the
    // same record.
    struct Pending {
        KeyPendingOp key;
        std::int64_t at = 0;  // the keyPending entry's time
        std::string by;       // its signer
        bool operator==(const Pending&) const = default;
    };
    struct Invite {
        std::string email;
        TeamRole role = TeamRole::member;  // granted on joining
        LogInviteKind kind = LogInviteKind::link;
        std::optional<Bytes> joinKey;  // what a link invite's joiner proves possession of
        std::int64_t expires = 0;
        bool operator==(const Invite&) const = default;
    };
    struct Resolved {
        std::int64_t seq = 0;  // the resolve entry's
        LogHead losing;        // the head of the branch given up
        bool operator==(const Resolved&) const = default;
    };
    using Members = PersistentMap<std::string, Member, LogKeyLess>;
    // User id to the seq of every entry at which that user lost standing, in order.
    using LostMap = PersistentMap<std::string, std::vector<std::int64_t>, LogKeyLess>;

    std::string owner;
    Members members;
    PersistentMap<std::int64_t, Bytes> k;  // key version -> the hash identifying its key
    SharedOptional<Pending> pending;
    PersistentMap<std::string, Invite, LogKeyLess> invites;  // open invites
    PersistentSet<std::string, LogKeyLess> usedInvites;      // never shrinks
    bool rotationDue = false;
    LostMap lost;
    bool migrated = false;
    bool confirmed = false;
    PersistentSet<std::string, LogKeyLess> provisional;  // unconfirmed admins of an upgraded team
    PersistentList<Resolved> resolved;
    LogHead head;
    std::int64_t at = 0;

    TeamState() = default;
    // The state a verified genesis entry makes.
    explicit TeamState(const SignedEntry<TeamLogEntry>& genesis);

    bool operator==(const TeamState&) const = default;

    // The members' user ids in LogKeyLess order.
    std::vector<std::string> memberIds() const;
    // Whether `ids` is exactly memberIds(), without building it.
    bool hasMemberIds(const std::vector<std::string>& ids) const;
    std::optional<TeamRole> role(std::string_view userId) const;
    // Adds the person as a member, or throws LogError (alreadyMember,
    // rotationDue, pendingOpen) and changes nothing.
    void admit(const LogPerson& person, TeamRole role);
    // Appends `seq` to the user's list in `lost`.
    void recordLoss(const std::string& userId, std::int64_t seq);
};

// Whether `at` lies at least one day (86400 s) after `since`, without the
// overflow of `since + 86400` near the top of the range.
bool atLeastOneDayAfter(std::int64_t at, std::int64_t since);

// Whether two e-mail addresses name the same mailbox as the service keeps
// accounts: equal once ASCII letters are lower-cased (an invite keeps the
// address as the admin typed it).
bool sameEmailAddress(std::string_view a, std::string_view b);

}  // namespace tarnu
