// largeprog is a large Go program for the benchmarks: it links a broad part
// of the standard library (and really runs each part once, so the linker
// keeps it), then calls main.tick in a loop, sleeping between calls.
//
// Usage: largeprog [INTERVAL]   (a Go duration, 10ms by default; 0 never sleeps)
//
// It writes "ready" on standard output once the libraries have run, so a
// launcher can attach to a process that is already in its loop.
package main

import (
	"archive/tar"
	"archive/zip"
	"bufio"
	"bytes"
	"compress/gzip"
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"database/sql"
	"database/sql/driver"
	"encoding/base64"
	"encoding/csv"
	"encoding/gob"
	"encoding/json"
	"encoding/xml"
	"errors"
	"fmt"
	"go/ast"
	"go/format"
	"go/parser"
	"go/token"
	"go/types"
	htmltemplate "html/template"
	"image"
	"image/color"
	"image/png"
	"io"
	"math/big"
	"mime/multipart"
	"net"
	"net/http"
	"net/http/httptest"
	"net/url"
	"os"
	"regexp"
	"runtime"
	"sort"
	"strings"
	"text/tabwriter"
	"text/template"
	"time"
)

func init() {
	runtime.LockOSThread()
}

// names is read by tick, so its loop has data to touch.
var names = []string{"alpha", "beta", "gamma"}

// sink keeps the loop's results alive.
var sink int

// tick is the breakpoint target of the benchmarks: main calls it once per
// round of its loop, on the main thread.
//
//go:noinline
func tick(n int) int {
	total := n * 3
	total += len(names)
	return total
}

func main() {
	interval := 10 * time.Millisecond
	if len(os.Args) > 1 {
		d, err := time.ParseDuration(os.Args[1])
		if err != nil {
			fmt.Fprintln(os.Stderr, "largeprog:", err)
			os.Exit(2)
		}
		interval = d
	}
	var report bytes.Buffer
	for _, step := range []struct {
		name string
		run  func() (string, error)
	}{
		{"json", useJSON}, {"xml", useXML}, {"csv", useCSV}, {"gob", useGob},
		{"template", useTemplates}, {"goparser", useGoParser}, {"sql", useSQL},
		{"http", useHTTP}, {"tls", useTLS}, {"archive", useArchives},
		{"image", useImage}, {"regexp", useRegexp}, {"multipart", useMultipart},
	} {
		out, err := step.run()
		if err != nil {
			fmt.Fprintln(os.Stderr, "largeprog:", step.name+":", err)
			os.Exit(1)
		}
		fmt.Fprintf(&report, "%s\t%d\n", step.name, len(out))
	}
	tw := tabwriter.NewWriter(io.Discard, 0, 4, 1, ' ', 0)
	tw.Write(report.Bytes())
	tw.Flush()
	fmt.Println("ready")

	for i := 0; ; i++ {
		sink += tick(i)
		if interval > 0 {
			time.Sleep(interval)
		}
	}
}

type record struct {
	XMLName xml.Name          `json:"-" xml:"record"`
	Name    string            `json:"name" xml:"name"`
	Count   int               `json:"count" xml:"count,attr"`
	Tags    []string          `json:"tags" xml:"tag"`
	Extra   map[string]string `json:"extra,omitempty" xml:"-"`
}

func useJSON() (string, error) {
	in := record{Name: "vantor", Count: 3, Tags: names, Extra: map[string]string{"k": "v"}}
	b, err := json.MarshalIndent(in, "", "  ")
	if err != nil {
		return "", err
	}
	var out record
	if err := json.Unmarshal(b, &out); err != nil {
		return "", err
	}
	return string(b), nil
}

func useXML() (string, error) {
	b, err := xml.Marshal(record{Name: "vantor", Count: 2, Tags: names})
	if err != nil {
		return "", err
	}
	var out record
	return string(b), xml.Unmarshal(b, &out)
}

func useCSV() (string, error) {
	var buf bytes.Buffer
	w := csv.NewWriter(&buf)
	w.WriteAll([][]string{{"name", "count"}, {"alpha", "1"}, {"beta, gamma", "2"}})
	rows, err := csv.NewReader(&buf).ReadAll()
	return fmt.Sprint(rows), err
}

func useGob() (string, error) {
	var buf bytes.Buffer
	if err := gob.NewEncoder(&buf).Encode(record{Name: "gob", Count: 1}); err != nil {
		return "", err
	}
	var out record
	err := gob.NewDecoder(&buf).Decode(&out)
	return out.Name, err
}

func useTemplates() (string, error) {
	var buf bytes.Buffer
	t := template.Must(template.New("t").Funcs(template.FuncMap{"upper": strings.ToUpper}).
		Parse("{{range .}}{{upper .}} {{end}}"))
	if err := t.Execute(&buf, names); err != nil {
		return "", err
	}
	h := htmltemplate.Must(htmltemplate.New("h").Parse(`<a href="/{{.}}">{{.}}</a>`))
	if err := h.Execute(&buf, "<script>x</script>"); err != nil {
		return "", err
	}
	return buf.String(), nil
}

const goSource = `package sample

import "fmt"

type point struct{ x, y int }

func (p point) String() string { return fmt.Sprint(p.x, p.y) }

func sum(xs ...int) (n int) {
	for _, x := range xs {
		n += x
	}
	return
}
`

func useGoParser() (string, error) {
	fset := token.NewFileSet()
	f, err := parser.ParseFile(fset, "sample.go", goSource, parser.ParseComments)
	if err != nil {
		return "", err
	}
	var funcs []string
	ast.Inspect(f, func(n ast.Node) bool {
		if fd, ok := n.(*ast.FuncDecl); ok {
			funcs = append(funcs, fd.Name.Name)
		}
		return true
	})
	// Check the types of a file without imports (no importer needed).
	g, err := parser.ParseFile(fset, "calc.go", "package calc\nfunc add(a, b int) int { return a + b }\n", 0)
	if err != nil {
		return "", err
	}
	info := &types.Info{Types: map[ast.Expr]types.TypeAndValue{}}
	if _, err := (&types.Config{}).Check("calc", fset, []*ast.File{g}, info); err != nil {
		return "", err
	}
	var buf bytes.Buffer
	if err := format.Node(&buf, fset, f); err != nil {
		return "", err
	}
	sort.Strings(funcs)
	return strings.Join(funcs, ",") + buf.String(), nil
}

// A database/sql driver of one table with one row, enough to run a query.
type memDriver struct{}
type memConn struct{}
type memStmt struct{ query string }
type memRows struct{ done bool }

func (memDriver) Open(string) (driver.Conn, error)            { return memConn{}, nil }
func (memConn) Prepare(q string) (driver.Stmt, error)         { return &memStmt{q}, nil }
func (memConn) Close() error                                  { return nil }
func (memConn) Begin() (driver.Tx, error)                     { return nil, errors.New("no transactions") }
func (s *memStmt) Close() error                               { return nil }
func (s *memStmt) NumInput() int                              { return -1 }
func (s *memStmt) Exec([]driver.Value) (driver.Result, error) { return driver.RowsAffected(0), nil }
func (s *memStmt) Query([]driver.Value) (driver.Rows, error)  { return &memRows{}, nil }
func (r *memRows) Columns() []string                          { return []string{"name", "count"} }
func (r *memRows) Close() error                               { return nil }
func (r *memRows) Next(dest []driver.Value) error {
	if r.done {
		return io.EOF
	}
	r.done = true
	dest[0], dest[1] = "alpha", int64(1)
	return nil
}

func useSQL() (string, error) {
	sql.Register("largeprog-mem", memDriver{})
	db, err := sql.Open("largeprog-mem", "")
	if err != nil {
		return "", err
	}
	defer db.Close()
	var name string
	var count int
	err = db.QueryRowContext(context.Background(), "SELECT name, count FROM t").Scan(&name, &count)
	return fmt.Sprint(name, count), err
}

func useHTTP() (string, error) {
	mux := http.NewServeMux()
	mux.HandleFunc("/hello", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "application/json")
		json.NewEncoder(w).Encode(map[string]string{"q": r.URL.Query().Get("q")})
	})
	u := &url.URL{Scheme: "http", Host: "example.invalid", Path: "/hello", RawQuery: url.Values{"q": {"x y"}}.Encode()}
	req, err := http.NewRequest(http.MethodGet, u.String(), nil)
	if err != nil {
		return "", err
	}
	rec := httptest.NewRecorder()
	mux.ServeHTTP(rec, req)
	resp := rec.Result()
	defer resp.Body.Close()
	var buf bytes.Buffer
	if err := resp.Write(&buf); err != nil {
		return "", err
	}
	// Read the response back as a client would.
	back, err := http.ReadResponse(bufio.NewReader(&buf), req)
	if err != nil {
		return "", err
	}
	body, err := io.ReadAll(back.Body)
	return string(body), err
}

// useTLS runs a TLS handshake between a client and a server over an
// in-memory connection, with a self-signed certificate made here.
func useTLS() (string, error) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return "", err
	}
	tmpl := &x509.Certificate{
		SerialNumber: big.NewInt(1),
		Subject:      pkix.Name{CommonName: "largeprog"},
		DNSNames:     []string{"largeprog"},
		NotBefore:    time.Now().Add(-time.Hour),
		NotAfter:     time.Now().Add(time.Hour),
		KeyUsage:     x509.KeyUsageDigitalSignature,
		ExtKeyUsage:  []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, &key.PublicKey, key)
	if err != nil {
		return "", err
	}
	leaf, err := x509.ParseCertificate(der)
	if err != nil {
		return "", err
	}
	pool := x509.NewCertPool()
	pool.AddCert(leaf)
	cert := tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key, Leaf: leaf}

	clientSide, serverSide := net.Pipe()
	server := tls.Server(serverSide, &tls.Config{Certificates: []tls.Certificate{cert}})
	done := make(chan error, 1)
	go func() {
		// Closing the raw pipe, not the TLS side: close_notify would block
		// on a pipe nobody reads any more.
		defer serverSide.Close()
		buf := make([]byte, 5)
		if _, err := io.ReadFull(server, buf); err != nil {
			done <- err
			return
		}
		_, err := server.Write(bytes.ToUpper(buf))
		done <- err
	}()
	client := tls.Client(clientSide, &tls.Config{RootCAs: pool, ServerName: "largeprog"})
	defer clientSide.Close()
	if _, err := client.Write([]byte("hello")); err != nil {
		return "", err
	}
	reply := make([]byte, 5)
	if _, err := io.ReadFull(client, reply); err != nil {
		return "", err
	}
	if err := <-done; err != nil {
		return "", err
	}
	sum := sha256.Sum256(reply)
	return base64.StdEncoding.EncodeToString(sum[:]), nil
}

func useArchives() (string, error) {
	var zbuf bytes.Buffer
	zw := zip.NewWriter(&zbuf)
	f, err := zw.Create("a.txt")
	if err != nil {
		return "", err
	}
	f.Write([]byte("zip contents"))
	if err := zw.Close(); err != nil {
		return "", err
	}
	zr, err := zip.NewReader(bytes.NewReader(zbuf.Bytes()), int64(zbuf.Len()))
	if err != nil {
		return "", err
	}

	var tbuf bytes.Buffer
	gz := gzip.NewWriter(&tbuf)
	tw := tar.NewWriter(gz)
	data := []byte("tar contents")
	tw.WriteHeader(&tar.Header{Name: "b.txt", Mode: 0o644, Size: int64(len(data))})
	tw.Write(data)
	tw.Close()
	gz.Close()
	gr, err := gzip.NewReader(&tbuf)
	if err != nil {
		return "", err
	}
	hdr, err := tar.NewReader(gr).Next()
	if err != nil {
		return "", err
	}
	return zr.File[0].Name + hdr.Name, nil
}

func useImage() (string, error) {
	img := image.NewRGBA(image.Rect(0, 0, 8, 8))
	for i := 0; i < 8; i++ {
		img.Set(i, i, color.RGBA{R: 255, A: 255})
	}
	var buf bytes.Buffer
	if err := png.Encode(&buf, img); err != nil {
		return "", err
	}
	back, err := png.Decode(&buf)
	if err != nil {
		return "", err
	}
	return back.Bounds().String(), nil
}

func useRegexp() (string, error) {
	re := regexp.MustCompile(`(\w+)@(\w+)\.com`)
	return re.ReplaceAllString("mail alpha@example.com now", "$2"), nil
}

func useMultipart() (string, error) {
	var buf bytes.Buffer
	mw := multipart.NewWriter(&buf)
	mw.WriteField("name", "vantor")
	mw.Close()
	mr := multipart.NewReader(&buf, mw.Boundary())
	part, err := mr.NextPart()
	if err != nil {
		return "", err
	}
	b, err := io.ReadAll(part)
	return string(b), err
}
