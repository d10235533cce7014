// Program entry; the flow is built up by the libraries of this folder.
int main() { return 255; }
