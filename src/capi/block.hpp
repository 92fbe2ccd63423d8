#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

// The memory of the results the C interface hands out. A caller gets a pointer to a plain C
// struct and gives it back to one free function; everything the struct points at (texts, arrays,
// nested structs) lives in the block's arena and goes with it, so a free function is one line and
// no C caller ever frees a member on its own.
namespace orv::capi {

// Texts and arrays a result points into, kept where they do not move until the arena ends.
class Arena {
  public:
    // A text the result keeps; its pointer stays valid while the arena lives.
    const char* text(std::string value) {
        texts_.push_back(std::move(value));
        return texts_.back().c_str();
    }
    const char* text(const std::optional<std::string>& value) {
        return value ? text(*value) : nullptr;
    }

    // `count` value-initialised elements (a C struct comes zeroed); NULL for none, as the C side
    // expects of an empty array.
    template <typename T>
    T* array(std::size_t count) {
        if (count == 0) {
            return nullptr;
        }
        auto elements = std::make_shared<std::vector<T>>(count);
        T* first = elements->data();
        blocks_.push_back(std::move(elements));
        return first;
    }

  private:
    std::deque<std::string> texts_;  // a deque never moves what it holds
    std::vector<std::shared_ptr<void>> blocks_;
};

// A result as allocated: the view is its first member, so the pointer handed out is the block's
// own address and the free function finds the arena from it.
template <typename View>
struct Block {
    View view;
    Arena* arena;
};

template <typename View>
void delete_block(View* view) {
    static_assert(std::is_standard_layout_v<Block<View>>);
    if (view == nullptr) {
        return;
    }
    auto* block = reinterpret_cast<Block<View>*>(view);
    delete block->arena;
    delete block;
}

template <typename View>
struct BlockDeleter {
    void operator()(View* view) const { delete_block(view); }
};

// A result being filled in: freed with everything in it unless released to the caller.
template <typename View>
class Result {
  public:
    Result() {
        auto arena = std::make_unique<Arena>();
        view_.reset(&(new Block<View>{View{}, arena.get()})->view);
        arena.release();
    }

    View& operator*() { return *view_; }
    View* operator->() { return view_.get(); }
    Arena& arena() { return *reinterpret_cast<Block<View>*>(view_.get())->arena; }
    View* release() { return view_.release(); }

  private:
    std::unique_ptr<View, BlockDeleter<View>> view_;
};

}  // namespace orv::capi
