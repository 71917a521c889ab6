package main

import (
	"fmt"
	"io"
	"runtime"
	"time"
)

type FooBar struct {
	Baz int
	Bur string
}
func init() {
	runtime.LockOSThread()
}

func foobar(baz string) {
	var bar = "bar" + baz
	fmt.Fprintln(devnull, baz, bar)
	kinds(len(bar))
}

// Globals, found by their package-qualified names.
var (
	globalCount int64 = 3
	globalName        = "vantor"
	globalPtr   *FooBar
)

// kinds holds a local of each kind of Go type.
func kinds(n int) {
	var (
		anInt    = n
		aFloat   = 1.5
		aBool    = n > 1
		aString  = "text"
		aSlice   = []int{1, 2, 3}
		anArray  = [3]byte{1, 2, 3}
		aMap     = map[string]int{"a": 1}
		aChan    = make(chan bool, 1)
		aPointer = &FooBar{Baz: n}
		aStruct  = FooBar{Baz: n, Bur: "lorem"}
		anAnon   = struct{ X, Y int32 }{1, 2}
		anError  error
		aFunc    = func(i int) string { return fmt.Sprint(i) }
		aBytes   = []byte("bytes")
		aRune    = 'r'
		aComplex = complex(1, 2)
		anEmpty  interface{}
		aWriter  io.Writer = devnull
		anIntPtr = &n
		aPtrPtr  = &anIntPtr
		aCelsius = Celsius(21.5)
		aNoRes   = func() {}
	)
	aNoRes()
	fmt.Fprintln(devnull, anInt, aFloat, aBool, aString, aSlice, anArray, aMap, len(aChan),
		aPointer, aStruct, anAnon, anError, aFunc(n), globalCount, globalName, globalPtr,
		aBytes, aRune, aComplex, anEmpty, aWriter, **aPtrPtr, aCelsius, shadow())
}

type Celsius float64

// A second local named bar, whose entry comes after foobar's.
func shadow() int {
	bar := 42
	return bar
}

var devnull = discard{}

type discard struct{}

func (discard) Write(p []byte) (int, error) { return len(p), nil }

func main() {
	for {
		foobar("foobar")
		time.Sleep(time.Millisecond)
	}
}
