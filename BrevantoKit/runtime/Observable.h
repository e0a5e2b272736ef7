#pragma once

#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace brevanto {

// Ends a subscription when destroyed; safe to outlive what it observes.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            reset();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }

    void reset() {
        if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
    }

private:
    std::function<void()> cancel_;
};

// A model field that the panel observes, on the main loop only.
// set() notifies only when the value changes; mutate() changes in place and always notifies.
// Observers run synchronously, in subscription order; one that subscribes or
// unsubscribes while being notified is safe.
template <class T>
class Observable {
public:
    using Observer = std::function<void(const T&)>;

    Observable() : observers_(std::make_shared<Observers>()) {}
    explicit Observable(T value) : value_(std::move(value)), observers_(std::make_shared<Observers>()) {}
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    const T& get() const { return value_; }
    const T& operator*() const { return value_; }
    const T* operator->() const { return &value_; }

    // Returns whether the value changed.
    bool set(T value) {
        if (value == value_) return false;
        value_ = std::move(value);
        notify();
        return true;
    }

    template <class F>
    void mutate(F&& change) {
        std::forward<F>(change)(value_);
        notify();
    }

    [[nodiscard]] Subscription subscribe(Observer observer) {
        const auto key = observers_->next++;
        observers_->map.emplace(key, std::make_shared<Observer>(std::move(observer)));
        std::weak_ptr<Observers> weak = observers_;
        return Subscription([weak, key] {
            if (auto observers = weak.lock()) observers->map.erase(key);
        });
    }

private:
    struct Observers {
        std::map<unsigned long, std::shared_ptr<Observer>> map;
        unsigned long next = 0;
    };

    void notify() {
        // Hold the set alive and walk a snapshot: an observer may unsubscribe anyone.
        auto observers = observers_;
        std::vector<std::pair<unsigned long, std::weak_ptr<Observer>>> snapshot;
        snapshot.reserve(observers->map.size());
        for (auto& [key, observer] : observers->map) snapshot.emplace_back(key, observer);
        for (auto& [key, weak] : snapshot) {
            if (!observers->map.count(key)) continue;
            if (auto observer = weak.lock()) (*observer)(value_);
        }
    }

    T value_{};
    std::shared_ptr<Observers> observers_;
};

}  // namespace brevanto
