# Card test bench: simulator core on its own, then simulated cards behind a private pcscd.
set(_cards ${CMAKE_CURRENT_LIST_DIR}/cards)
add_test(NAME cards/simcore COMMAND /usr/bin/python3 ${_cards}/test_simcore.py)
add_test(NAME cards/bench COMMAND /usr/bin/python3 ${_cards}/test_bench.py)
set_tests_properties(cards/simcore cards/bench PROPERTIES LABELS cards TIMEOUT 300)
# The CNS simulator on its own.
add_test(NAME cards/cns_card COMMAND /usr/bin/python3 ${_cards}/test_cns_card.py)
set_tests_properties(cards/cns_card PROPERTIES LABELS cards)
