// peers measures what Go's own debug/elf, debug/dwarf and debug/gosym take
// for the operations the C++ suite measures, on the same executable and the
// same PCs, so the two can be set side by side.
//
//	peers -exe EXE -n N -pcs PCS -lines LINES gen   write the shared inputs
//	peers -exe EXE -pcs PCS -lines LINES bench      run the benchmarks (TSV out)
//	peers -exe EXE load                             one load, as a debugger does at attach
//	peers -exe EXE -pcs PCS pc2line                 file:line of each PC (batch)
//
// The inputs: PCS holds one PC a line ("0x4a1b2c"), spread over the
// executable's functions; LINES holds "file:line" of each of those PCs.
package main

import (
	"bufio"
	"debug/dwarf"
	"debug/elf"
	"debug/gosym"
	"flag"
	"fmt"
	"io"
	"os"
	"sort"
	"strconv"
	"strings"
	"testing"
)

var (
	exePath   = flag.String("exe", "", "executable to read")
	pcsPath   = flag.String("pcs", "", "file of PCs, one a line")
	linesPath = flag.String("lines", "", "file of file:line, one a line")
	count     = flag.Int("n", 1000, "number of PCs to generate")
	only      = flag.String("only", "", "run only the benchmarks whose name has this prefix")
	reps      = flag.Int("count", 1, "runs of each benchmark; the median is reported")
)

func main() {
	testing.Init()
	flag.Parse()
	if *exePath == "" || flag.NArg() != 1 {
		fmt.Fprintln(os.Stderr, "usage: peers -exe EXE [-pcs PCS] [-lines LINES] [-n N] gen|bench|load|pc2line")
		os.Exit(2)
	}
	var err error
	switch flag.Arg(0) {
	case "gen":
		err = generate()
	case "bench":
		err = runBenchmarks()
	case "load":
		_, err = loadAll(*exePath)
	case "pc2line":
		err = pcToLineBatch()
	default:
		err = fmt.Errorf("unknown command %q", flag.Arg(0))
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "peers:", err)
		os.Exit(1)
	}
}

// sections holds what a debugger reads from the executable at attach.
type sections struct {
	frame, line, info, abbrev, ranges []byte
	symtab, pclntab                   []byte
	text                              uint64
}

func readSections(f *elf.File) (*sections, error) {
	s := &sections{}
	for _, want := range []struct {
		name string
		dst  *[]byte
	}{
		{".debug_frame", &s.frame}, {".debug_line", &s.line}, {".debug_info", &s.info},
		{".debug_abbrev", &s.abbrev}, {".debug_ranges", &s.ranges},
		{".gosymtab", &s.symtab}, {".gopclntab", &s.pclntab},
	} {
		sec := f.Section(want.name)
		if sec == nil {
			if want.name == ".debug_ranges" {
				continue
			}
			return nil, fmt.Errorf("no section %s", want.name)
		}
		b, err := sec.Data()
		if err != nil {
			return nil, fmt.Errorf("%s: %v", want.name, err)
		}
		*want.dst = b
	}
	text := f.Section(".text")
	if text == nil {
		return nil, fmt.Errorf("no section .text")
	}
	s.text = text.Addr
	return s, nil
}

// lineTables is every unit's line reader, with the PC ranges of the units.
type lineTables struct {
	data    *dwarf.Data
	readers []*dwarf.LineReader
	spans   []span // sorted by low
}

type span struct {
	low, high uint64
	reader    int
}

// openLines builds the DWARF data and a line reader for every compile unit.
func openLines(s *sections) (*lineTables, error) {
	d, err := dwarf.New(s.abbrev, nil, nil, s.info, s.line, nil, s.ranges, nil)
	if err != nil {
		return nil, err
	}
	t := &lineTables{data: d}
	r := d.Reader()
	for {
		e, err := r.Next()
		if err != nil {
			return nil, err
		}
		if e == nil {
			break
		}
		if e.Tag != dwarf.TagCompileUnit {
			r.SkipChildren()
			continue
		}
		lr, err := d.LineReader(e)
		if err != nil {
			return nil, err
		}
		if lr != nil {
			ranges, err := d.Ranges(e)
			if err != nil {
				return nil, err
			}
			for _, rg := range ranges {
				t.spans = append(t.spans, span{rg[0], rg[1], len(t.readers)})
			}
			t.readers = append(t.readers, lr)
		}
		r.SkipChildren()
	}
	sort.Slice(t.spans, func(i, j int) bool { return t.spans[i].low < t.spans[j].low })
	return t, nil
}

// readerFor is the line reader of the unit that covers pc, or nil.
func (t *lineTables) readerFor(pc uint64) *dwarf.LineReader {
	i := sort.Search(len(t.spans), func(i int) bool { return t.spans[i].high > pc })
	if i < len(t.spans) && t.spans[i].low <= pc {
		return t.readers[t.spans[i].reader]
	}
	return nil
}

func (t *lineTables) allRows() (int, error) {
	n := 0
	var e dwarf.LineEntry
	for _, lr := range t.readers {
		lr.Reset()
		for {
			if err := lr.Next(&e); err == io.EOF {
				break
			} else if err != nil {
				return n, err
			}
			n++
		}
	}
	return n, nil
}

// seekPC is lr.SeekPC, also from a reader that an earlier scan left at the
// end of its table (where SeekPC itself reports io.EOF).
func seekPC(lr *dwarf.LineReader, pc uint64, e *dwarf.LineEntry) error {
	err := lr.SeekPC(pc, e)
	if err == io.EOF {
		lr.Reset()
		err = lr.SeekPC(pc, e)
	}
	return err
}

// locationForPC is the row that covers pc.
func (t *lineTables) locationForPC(pc uint64, e *dwarf.LineEntry) error {
	lr := t.readerFor(pc)
	if lr == nil {
		return fmt.Errorf("no unit covers %#x", pc)
	}
	return seekPC(lr, pc, e)
}

// nextLocAfterPC is the first later row of pc's sequence whose line differs.
func (t *lineTables) nextLocAfterPC(pc uint64, e *dwarf.LineEntry) error {
	lr := t.readerFor(pc)
	if lr == nil {
		return fmt.Errorf("no unit covers %#x", pc)
	}
	if err := seekPC(lr, pc, e); err != nil {
		return err
	}
	line := e.Line
	for !e.EndSequence && e.Line == line {
		if err := lr.Next(e); err != nil {
			return err
		}
	}
	return nil
}

func buildGoTable(s *sections) (*gosym.Table, error) {
	return gosym.NewTable(s.symtab, gosym.NewLineTable(s.pclntab, s.text))
}

// loaded is what a debugger holds after attach.
type loaded struct {
	file  *elf.File
	sec   *sections
	lines *lineTables
	table *gosym.Table
}

func loadAll(path string) (*loaded, error) {
	f, err := elf.Open(path)
	if err != nil {
		return nil, err
	}
	s, err := readSections(f)
	if err != nil {
		return nil, err
	}
	lines, err := openLines(s)
	if err != nil {
		return nil, err
	}
	table, err := buildGoTable(s)
	if err != nil {
		return nil, err
	}
	return &loaded{f, s, lines, table}, nil
}

func readPCs(path string) ([]uint64, error) {
	b, err := os.ReadFile(path)
	if err != nil {
		return nil, err
	}
	var pcs []uint64
	for _, l := range strings.Fields(string(b)) {
		pc, err := strconv.ParseUint(strings.TrimPrefix(l, "0x"), 16, 64)
		if err != nil {
			return nil, err
		}
		pcs = append(pcs, pc)
	}
	return pcs, nil
}

type fileLine struct {
	file string
	line int
}

func readLines(path string) ([]fileLine, error) {
	b, err := os.ReadFile(path)
	if err != nil {
		return nil, err
	}
	var out []fileLine
	for _, l := range strings.Split(strings.TrimSpace(string(b)), "\n") {
		i := strings.LastIndexByte(l, ':')
		if i < 0 {
			return nil, fmt.Errorf("bad line %q", l)
		}
		n, err := strconv.Atoi(l[i+1:])
		if err != nil {
			return nil, err
		}
		out = append(out, fileLine{l[:i], n})
	}
	return out, nil
}

// generate writes n PCs spread over the functions (entries, and offsets
// inside), keeping those that both the Go table and the DWARF line table
// place on a line, and the file:line of each.
func generate() error {
	l, err := loadAll(*exePath)
	if err != nil {
		return err
	}
	funcs := l.table.Funcs
	var pcs bytes
	var lines bytes
	kept := 0
	var e dwarf.LineEntry
	for i := 0; kept < *count && i < 4**count; i++ {
		fn := funcs[(i*7919)%len(funcs)]
		size := fn.End - fn.Entry
		pc := fn.Entry + size*uint64(i%8)/8
		file, line, _ := l.table.PCToLine(pc)
		if file == "" || strings.HasPrefix(file, "<") || line <= 0 || l.lines.locationForPC(pc, &e) != nil {
			continue
		}
		pcs.printf("%#x\n", pc)
		lines.printf("%s:%d\n", file, line)
		kept++
	}
	if err := os.WriteFile(*pcsPath, pcs.b, 0o644); err != nil {
		return err
	}
	return os.WriteFile(*linesPath, lines.b, 0o644)
}

type bytes struct{ b []byte }

func (b *bytes) printf(format string, args ...any) { b.b = fmt.Appendf(b.b, format, args...) }

func pcToLineBatch() error {
	pcs, err := readPCs(*pcsPath)
	if err != nil {
		return err
	}
	f, err := elf.Open(*exePath)
	if err != nil {
		return err
	}
	s, err := readSections(f)
	if err != nil {
		return err
	}
	lines, err := openLines(s)
	if err != nil {
		return err
	}
	w := bufio.NewWriter(os.Stdout)
	defer w.Flush()
	var e dwarf.LineEntry
	for _, pc := range pcs {
		if err := lines.locationForPC(pc, &e); err != nil {
			fmt.Fprintln(w, "??:0")
			continue
		}
		fmt.Fprintf(w, "%s:%d\n", e.File.Name, e.Line)
	}
	return nil
}

// evalMissing walks every entry of freshly opened DWARF data as a lookup of
// a variable that does not exist does, writing two lines per variable.
func evalMissing(f *elf.File, name string, out io.Writer) (bool, error) {
	d, err := f.DWARF()
	if err != nil {
		return false, err
	}
	r := d.Reader()
	for {
		e, err := r.Next()
		if err != nil {
			return false, err
		}
		if e == nil {
			return false, nil
		}
		if e.Tag != dwarf.TagVariable {
			continue
		}
		n, _ := e.Val(dwarf.AttrName).(string)
		off, ok := e.Val(dwarf.AttrType).(dwarf.Offset)
		if !ok {
			continue
		}
		fmt.Fprintf(out, "%#v\n", uint64(off))
		t, err := d.Type(off)
		if err != nil {
			continue
		}
		fmt.Fprintln(out, t.String())
		if n == name {
			return true, nil
		}
	}
}

type bench struct {
	name string
	fn   func(b *testing.B)
}

func runBenchmarks() error {
	l, err := loadAll(*exePath)
	if err != nil {
		return err
	}
	pcs, err := readPCs(*pcsPath)
	if err != nil {
		return err
	}
	fls, err := readLines(*linesPath)
	if err != nil {
		return err
	}
	if len(pcs) == 0 || len(fls) == 0 {
		return fmt.Errorf("no inputs")
	}
	devnull, err := os.OpenFile(os.DevNull, os.O_WRONLY, 0)
	if err != nil {
		return err
	}
	defer devnull.Close()
	sink := 0

	benches := []bench{
		{"Load/ELFSections", func(b *testing.B) {
			for i := 0; i < b.N; i++ {
				f, err := elf.Open(*exePath)
				if err != nil {
					b.Fatal(err)
				}
				if _, err := readSections(f); err != nil {
					b.Fatal(err)
				}
				f.Close()
			}
		}},
		{"Load/DebugLineUnits", func(b *testing.B) {
			for i := 0; i < b.N; i++ {
				t, err := openLines(l.sec)
				if err != nil {
					b.Fatal(err)
				}
				sink += len(t.readers)
			}
		}},
		{"Load/DebugLineRows", func(b *testing.B) {
			for i := 0; i < b.N; i++ {
				t, err := openLines(l.sec)
				if err != nil {
					b.Fatal(err)
				}
				n, err := t.allRows()
				if err != nil {
					b.Fatal(err)
				}
				sink += n
			}
		}},
		{"Load/GoSymbolTable", func(b *testing.B) {
			for i := 0; i < b.N; i++ {
				t, err := buildGoTable(l.sec)
				if err != nil {
					b.Fatal(err)
				}
				sink += len(t.Funcs)
			}
		}},
		{"Load/All", func(b *testing.B) {
			for i := 0; i < b.N; i++ {
				all, err := loadAll(*exePath)
				if err != nil {
					b.Fatal(err)
				}
				all.file.Close()
			}
		}},
		{"GoSym/PCToLine", func(b *testing.B) {
			for i := 0; i < b.N; i++ {
				_, line, _ := l.table.PCToLine(pcs[i%len(pcs)])
				sink += line
			}
		}},
		{"GoSym/LineToPC", func(b *testing.B) {
			for i := 0; i < b.N; i++ {
				fl := fls[i%len(fls)]
				pc, _, err := l.table.LineToPC(fl.file, fl.line)
				if err != nil {
					b.Fatal(err)
				}
				sink += int(pc)
			}
		}},
		{"GoSym/LookupFunc", func(b *testing.B) {
			for i := 0; i < b.N; i++ {
				if l.table.LookupFunc("main.tick") == nil && l.table.LookupFunc("main.main") == nil {
					b.Fatal("no main.main")
				}
			}
		}},
		{"DebugLine/LocationInfoForPC", func(b *testing.B) {
			var e dwarf.LineEntry
			for i := 0; i < b.N; i++ {
				if err := l.lines.locationForPC(pcs[i%len(pcs)], &e); err != nil {
					b.Fatal(err)
				}
				sink += e.Line
			}
		}},
		{"DebugLine/NextLocAfterPC", func(b *testing.B) {
			var e dwarf.LineEntry
			for i := 0; i < b.N; i++ {
				if err := l.lines.nextLocAfterPC(pcs[i%len(pcs)], &e); err != nil {
					b.Fatal(err)
				}
				sink += e.Line
			}
		}},
		{"EvalSymbol/Missing", func(b *testing.B) {
			for i := 0; i < b.N; i++ {
				w := bufio.NewWriter(devnull)
				found, err := evalMissing(l.file, "vantorNoSuchVariable", w)
				if err != nil || found {
					b.Fatal("unexpected result", err)
				}
				w.Flush()
			}
		}},
	}
	for _, bm := range benches {
		if !strings.HasPrefix(bm.name, *only) {
			continue
		}
		fn := bm.fn
		var runs []testing.BenchmarkResult
		for k := 0; k < *reps; k++ {
			r := testing.Benchmark(func(b *testing.B) { b.ReportAllocs(); fn(b) })
			if r.N == 0 {
				return fmt.Errorf("benchmark %s failed", bm.name)
			}
			runs = append(runs, r)
		}
		sort.Slice(runs, func(i, j int) bool { return runs[i].NsPerOp() < runs[j].NsPerOp() })
		r := runs[len(runs)/2]
		fmt.Printf("%s\t%d\t%d\t%d\t%d\n", bm.name, r.N, r.T.Nanoseconds()/int64(r.N),
			r.AllocedBytesPerOp(), r.AllocsPerOp())
	}
	if sink == 42 {
		fmt.Fprintln(os.Stderr, "")
	}
	return nil
}
