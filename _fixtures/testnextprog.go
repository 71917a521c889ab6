package main

import (
	"fmt"
	"os"
	"runtime"
	"strings"
	"time"
)

func init() {
	runtime.LockOSThread()
}

// testnext is the walk the stepping scenarios take.
func testnext() {
	j := 1
	// two rounds of the loop
	for i := 0; i < 2; i++ {
		j += j * (j ^ 3) / 100
		// the call below is stepped over
		sleepytime()
	}

	helloworld()
	if j == 100 {
		fmt.Println("not reached")
		j = 0
	}
	j += 1
	sleepytime()
}

func sleepytime() {
	time.Sleep(time.Millisecond)
}

func helloworld() {
	fmt.Fprintln(os.Stdout, "Hello, World!")
}

// traced tells whether a tracer has attached to this process.
func traced() bool {
	status, err := os.ReadFile("/proc/self/status")
	if err != nil {
		return false
	}
	for _, line := range strings.Split(string(status), "\n") {
		if strings.HasPrefix(line, "TracerPid:") {
			return strings.TrimSpace(strings.TrimPrefix(line, "TracerPid:")) != "0"
		}
	}
	return false
}

func main() {
	// testnext's first line runs only once a debugger is attached.
	for !traced() {
		time.Sleep(time.Millisecond)
	}
	for {
		testnext()
	}
}
