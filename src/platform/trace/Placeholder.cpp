// Replaced as this layer's code lands.
namespace qb::placeholder_platform_trace {
int placeholder();
int placeholder() { return 0; }
}
