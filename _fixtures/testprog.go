package main

import (
	"runtime"
)

func init() {
	runtime.LockOSThread()
}

var sink uint64

// The main thread spends its time in sleepytime's straight-line code, so
// that wherever a debugger stops it the next instruction lies at a higher
// address. Both functions are nosplit: the runtime cannot preempt them
// asynchronously, so the thread (locked to its goroutine) does not keep
// parking in a futex while another thread hands it back its processor.
//
//go:nosplit
func main() {
	for {
		sleepytime()
	}
}

//go:nosplit
func sleepytime() {
	x := sink
	x = x*6364136223846793005 + 1442695040888963407
	x ^= x >> 17
	x = x*6364136223846793005 + 1442695040888963407
	x ^= x >> 13
	x = x*6364136223846793005 + 1442695040888963407
	x ^= x >> 11
	x = x*6364136223846793005 + 1442695040888963407
	x ^= x >> 7
	x = x*6364136223846793005 + 1442695040888963407
	x ^= x >> 5
	x = x*6364136223846793005 + 1442695040888963407
	x ^= x >> 3
	x = x*6364136223846793005 + 1442695040888963407
	x ^= x >> 17
	x = x*6364136223846793005 + 1442695040888963407
	x ^= x >> 13
	x = x*6364136223846793005 + 1442695040888963407
	x ^= x >> 11
	x = x*6364136223846793005 + 1442695040888963407
	x ^= x >> 7
	x = x*6364136223846793005 + 1442695040888963407
	x ^= x >> 5
	x = x*6364136223846793005 + 1442695040888963407
	x ^= x >> 3
	sink = x
}
