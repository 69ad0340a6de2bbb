#include "media/ltr.h"

namespace norvale {

bool ltrAcks::ack(uint32_t id, uint64_t device, const std::vector<uint64_t>& required) {
  std::lock_guard<std::mutex> lk(mu_);
  if (sent_.count(id)) return false;
  auto it = acks_.find(id);
  if (it == acks_.end()) {
    it = acks_.emplace(id, std::set<uint64_t>{}).first;
    order_.push_back(id);
    while (order_.size() > maxIds) {
      uint32_t old = order_.front();
      order_.pop_front();
      acks_.erase(old);
      sent_.erase(old);
    }
    it = acks_.find(id);
    if (it == acks_.end()) return false;
  }
  it->second.insert(device);
  for (uint64_t r : required)
    if (!it->second.count(r)) return false;
  sent_.insert(id);
  return true;
}

void ltrAcks::reset() {
  std::lock_guard<std::mutex> lk(mu_);
  acks_.clear();
  sent_.clear();
  order_.clear();
}

}  // namespace norvale

#include <algorithm>
#include <cstring>

namespace norvale {

std::string recoveryPolicy::choose(clock::time_point now, bool ltr, bool force) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!force && lastReq_ && now - *lastReq_ < std::chrono::seconds(1)) return "";
  // A device that keeps asking shortly after each refresh cannot use refresh pictures
  // (a decoder that waits for a keyframe after a loss asks every 1.5-3 s); after two
  // refreshes in such a row the answer is a keyframe.
  bool stillAsking = lastReq_ && now - *lastReq_ < std::chrono::seconds(5);
  lastReq_ = now;
  if (force || !ltr) {
    refreshes_.clear();
    streak_ = 0;
    return "idr";
  }
  std::erase_if(refreshes_, [&](clock::time_point t) { return now - t >= std::chrono::seconds(3); });
  if (!stillAsking) streak_ = 0;
  if (refreshes_.size() < 2 && streak_ < 2) {
    refreshes_.push_back(now);
    streak_++;
    return "ltr-refresh";
  }
  refreshes_.clear();
  streak_ = 0;
  return "idr";
}

recoveryPolicy::clock::duration recoveryPolicy::sinceLastRequest(clock::time_point now) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!lastReq_) return std::chrono::hours(1);
  return now - *lastReq_;
}

bool parseLTRSEI(std::span<const uint8_t> nal, ltrMeta& out) {
  if (nal.size() < 19 || (nal[0] & 0x1F) != 6 || nal[1] != 5) return false;
  size_t size = nal[2];
  if (size < 16 || size > nal.size() - 3) return false;
  if (memcmp(nal.data() + 3, ltrMetaUUID, 16) != 0) return false;
  ltrMeta m;
  std::string text(nal.begin() + 19, nal.begin() + 3 + static_cast<long>(size));
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) i++;
    size_t j = i;
    while (j < text.size() && !isspace(static_cast<unsigned char>(text[j]))) j++;
    std::string w = text.substr(i, j - i);
    i = j;
    if (w == "refresh") {
      m.refresh = true;
    } else if (w.rfind("ltr=", 0) == 0 && w.size() > 4 && w.size() <= 14) {
      std::string num = w.substr(4);
      if (std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        uint64_t v = std::stoull(num);
        if (v <= UINT32_MAX) m.hasId = true, m.id = static_cast<uint32_t>(v);
      }
    }
  }
  out = m;
  return true;
}

ltrMeta takeLTRMeta(std::span<const uint8_t> au, std::vector<uint8_t>& rest) {
  ltrMeta none;
  auto uuidAt = std::search(au.begin(), au.end(), ltrMetaUUID, ltrMetaUUID + 16);
  if (uuidAt == au.end()) {
    rest.assign(au.begin(), au.end());
    return none;
  }
  const uint8_t* p = au.data();
  size_t n = au.size();
  // Start code at i: 3 bytes, or 4 when a zero byte precedes it.
  auto findSC = [&](size_t from, size_t& scStart, size_t& scEnd) {
    for (size_t i = from; i + 3 <= n; i++) {
      if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
        scStart = (i > from && p[i - 1] == 0) ? i - 1 : i;
        scEnd = i + 3;
        return true;
      }
    }
    return false;
  };
  size_t scStart, scEnd;
  if (!findSC(0, scStart, scEnd)) {
    rest.assign(au.begin(), au.end());
    return none;
  }
  for (;;) {
    size_t nStart, nEnd;
    bool more = findSC(scEnd, nStart, nEnd);
    size_t nalEnd = more ? nStart : n;
    ltrMeta m;
    if (parseLTRSEI(au.subspan(scEnd, nalEnd - scEnd), m)) {
      rest.assign(au.begin(), au.begin() + static_cast<long>(scStart));
      if (more) rest.insert(rest.end(), au.begin() + static_cast<long>(nStart), au.end());
      return m;
    }
    if (!more) break;
    scStart = nStart;
    scEnd = nEnd;
  }
  rest.assign(au.begin(), au.end());
  return none;
}

std::string ltrMessage(const ltrMeta& m, uint32_t ts) {
  std::string t = std::to_string(ts);
  if (m.refresh)
    return m.hasId ? "{\"t\":\"ltrrefresh\",\"ts\":" + t + ",\"id\":" + std::to_string(m.id) + "}"
                   : "{\"t\":\"ltrrefresh\",\"ts\":" + t + "}";
  if (m.hasId) return "{\"t\":\"ltr\",\"ts\":" + t + ",\"id\":" + std::to_string(m.id) + "}";
  return "";
}

}  // namespace norvale
