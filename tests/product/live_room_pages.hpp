#pragma once
// The loopback live room of the product tests with a timeline: it presents
// A (with a shopping message), B (card only) and A again, about 10 s in all.

#include <string>

#include "../store/store_fixture.hpp"

namespace plumacast::product_test {

inline std::string page_with_timeline() {
  std::string page = store_test::read_file(std::string(PLUMACAST_SOURCE_DIR) +
                                           "/tests/fixtures/product/live_room.html");
  const std::string timeline = R"(<script>
window.addEventListener('load', () => {
  const shop = (id, msg) => __fixture.emit('WebcastLiveShoppingMessage', {method:
      'WebcastLiveShoppingMessage', payload: {msg_type: 2, promotion_id: id,
      common: {room_id: 'room-7', msg_id: msg}}});
  __fixture.present('');
  setTimeout(() => { shop('A', 'a1'); __fixture.present('A'); }, 1500);
  setTimeout(() => __fixture.present('B'), 4500);
  setTimeout(() => { shop('A', 'a2'); __fixture.present('A'); }, 7500);
});
</script></body>)";
  page.replace(page.rfind("</body>"), 7, timeline);
  return page;
}

// The same room whose product list also holds two odd items: D's title is
// cut by the observer next to an emoji, E's list position is a fraction
// that the backend cannot read.
inline std::string page_with_odd_list_items() {
  std::string page = page_with_timeline();
  const std::string odd = R"(<div data-e2e="promotion-title" id="list-d">D</div>
<div data-e2e="promotion-title" id="list-e">E</div>
<script>
for (const [id, promotion] of [
    ['list-d', {promotion_id: 'D', title: 'x'.repeat(299) + '\u{1F600}尾'}],
    ['list-e', {promotion_id: 'E', title: '位置', real_index: 2.5}]]) {
  document.getElementById(id)['__reactFiber$fx'] =
      {tag: 5, memoizedProps: {promotion}, return: null, alternate: null, stateNode: null};
}
</script></body>)";
  page.replace(page.rfind("</body>"), 7, odd);
  return page;
}

}  // namespace plumacast::product_test
