package main

import (
	"runtime"
	"time"
)

func init() {
	runtime.LockOSThread()
}

func sleepytime() {
	time.Sleep(5 * time.Millisecond)
}

// Sleeps for half a second, longer than the launcher lets it start up
// before the attach, then exits with status 0. Its timers are fired by
// threads the debugger does not trace.
func main() {
	for i := 0; i < 100; i++ {
		sleepytime()
	}
}
